// SPDX-License-Identifier: GPL-2.0
// Test scopes over the per-thread execution context.
#include "platform/model/context_testing.h"
#include "kernel/context_internal.h"

// Scopes that put the calling thread in interrupt context, or mask its interrupts, until they end.
// Both raise counters, so scopes can nest.
scoped_irq_context::scoped_irq_context() {
    context_this_thread().hardirq++;
}
scoped_irq_context::~scoped_irq_context() {
    context_this_thread().hardirq--;
}

scoped_irqs_disabled::scoped_irqs_disabled() {
    context_this_thread().irq_disabled++;
}
scoped_irqs_disabled::~scoped_irqs_disabled() {
    context_this_thread().irq_disabled--;
}
