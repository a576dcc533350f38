/* SPDX-License-Identifier: GPL-2.0 */
// Execution-context checks and interrupt masking: the kernel's own.
#pragma once

#include "platform/types.h"

// The kernel's might_sleep (its own debug checks, when configured).
#define might_sleep() kg_might_sleep()

static inline bool in_interrupt(void) {
    return kg_in_interrupt() != 0;
}
static inline bool in_atomic(void) {
    return kg_in_atomic() != 0;
}
static inline bool irqs_disabled(void) {
    return kg_irqs_disabled() != 0;
}
static inline void preempt_disable(void) {
    kg_preempt_disable();
}
static inline void preempt_enable(void) {
    kg_preempt_enable();
}
static inline unsigned long arch_local_irq_save(void) {
    return kg_local_irq_save();
}
static inline void arch_local_irq_restore(unsigned long flags) {
    kg_local_irq_restore(flags);
}
static inline void local_irq_disable(void) {
    kg_local_irq_disable();
}
static inline void local_irq_enable(void) {
    kg_local_irq_enable();
}
#define local_irq_save(flags)                                                                      \
    do {                                                                                           \
        (flags) = arch_local_irq_save();                                                           \
    } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)

// Lock ranks are the model's check of the lock order; the kernel has lockdep
// for that, so a rank is accepted and ignored.
#define lockdep_set_rank(lock, r) ((void)(lock), (void)(r))
