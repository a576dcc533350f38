/* SPDX-License-Identifier: GPL-2.0 */
// Model control for tests: run a scope as if in interrupt context, or with
// interrupts disabled, on the calling thread.
#pragma once

struct scoped_irq_context {
    scoped_irq_context();
    ~scoped_irq_context();
    scoped_irq_context(const scoped_irq_context &) = delete;
    scoped_irq_context &operator=(const scoped_irq_context &) = delete;
};

struct scoped_irqs_disabled {
    scoped_irqs_disabled();
    ~scoped_irqs_disabled();
    scoped_irqs_disabled(const scoped_irqs_disabled &) = delete;
    scoped_irqs_disabled &operator=(const scoped_irqs_disabled &) = delete;
};
