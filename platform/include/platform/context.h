/* SPDX-License-Identifier: GPL-2.0 */
// Execution-context checks: the model's lockdep-lite.
//
// Every primitive that may sleep calls might_sleep(). Called from interrupt
// context, with interrupts disabled or with a spin lock held, it reports a bug
// (a "BUG: sleeping function called from invalid context" log line plus the
// model's bug hook, which fails the running test).
#pragma once

#include "platform/types.h"

void __might_sleep(const char *file, int line);
#define might_sleep() __might_sleep(__FILE__, __LINE__)

bool in_interrupt(void);
bool in_atomic(void);
bool irqs_disabled(void);

void preempt_disable(void);
void preempt_enable(void);

// Interrupt masking of the calling thread. The flags word holds the state to
// go back to, so save/restore pairs nest like the kernel's.
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
void local_irq_disable(void);
void local_irq_enable(void);
#define local_irq_save(flags)                                                                      \
    do {                                                                                           \
        (flags) = arch_local_irq_save();                                                           \
    } while (0)
#define local_irq_restore(flags) arch_local_irq_restore(flags)

// Lock ranks: a lock with a non-zero rank may only be taken while every ranked
// lock the thread holds has a lower or equal rank. 0 means unranked.
#define lockdep_set_rank(lock, r) ((lock)->rank = (r))
