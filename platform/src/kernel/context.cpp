// SPDX-License-Identifier: GPL-2.0
#include "platform/context.h"
#include "platform/model/bugs.h"
#include "kernel/context_internal.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<int> bug_count{0};
std::atomic<platform_bug_hook_t> bug_hook{nullptr};
thread_local context_state this_context;
} // namespace

context_state &context_this_thread(void) {
    return this_context;
}

void platform_report_bug(const char *fmt, ...) {
    char message[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof(message), fmt, ap);
    va_end(ap);
    bug_count.fetch_add(1);
    fprintf(stderr, "BUG: %s\n", message);
    if (platform_bug_hook_t hook = bug_hook.load())
        hook(message);
}

int platform_bug_count(void) {
    return bug_count.load();
}

platform_bug_hook_t platform_set_bug_hook(platform_bug_hook_t hook) {
    return bug_hook.exchange(hook);
}

bool in_interrupt(void) {
    return this_context.hardirq > 0;
}
bool irqs_disabled(void) {
    return this_context.irq_disabled > 0 || this_context.hardirq > 0;
}
bool in_atomic(void) {
    return this_context.preempt > 0 || in_interrupt();
}

void preempt_disable(void) {
    this_context.preempt++;
}
void preempt_enable(void) {
    this_context.preempt--;
}

// An open RCU read section forbids sleeping as the kernel's might_sleep
// checks rcu_preempt_depth, though it does not make in_atomic() true.
void __might_sleep(const char *file, int line) {
    const context_state &c = this_context;
    if (c.hardirq == 0 && c.irq_disabled == 0 && c.preempt == 0 && c.rcu_depth == 0)
        return;
    platform_report_bug("sleeping function called from invalid context at %s:%d "
                        "(in_interrupt %d, irqs_disabled %d, preempt_count %d, rcu_depth %d)",
                        file, line, c.hardirq, c.irq_disabled, c.preempt, c.rcu_depth);
}

bool context_may_sleep(void) {
    const context_state &c = this_context;
    return c.hardirq == 0 && c.irq_disabled == 0 && c.preempt == 0 && c.rcu_depth == 0;
}

void context_rcu_enter(void) {
    this_context.rcu_depth++;
}

void context_rcu_leave(void) {
    if (this_context.rcu_depth <= 0) {
        platform_report_bug("rcu_read_unlock without rcu_read_lock");
        return;
    }
    this_context.rcu_depth--;
}

void context_lock_acquired(int rank, const char *what) {
    context_state &c = this_context;
    if (rank == 0)
        return;
    if (c.rank_depth > 0 && c.ranks[c.rank_depth - 1] > rank)
        platform_report_bug("lock order violation: %s of rank %d taken while holding rank %d", what,
                            rank, c.ranks[c.rank_depth - 1]);
    if (c.rank_depth < (int)(sizeof(c.ranks) / sizeof(c.ranks[0])))
        c.ranks[c.rank_depth++] = rank;
}

void context_lock_released(int rank) {
    context_state &c = this_context;
    if (rank == 0)
        return;
    // Locks may be released out of order; drop the innermost matching rank.
    for (int i = c.rank_depth - 1; i >= 0; i--) {
        if (c.ranks[i] != rank)
            continue;
        for (int j = i; j < c.rank_depth - 1; j++)
            c.ranks[j] = c.ranks[j + 1];
        c.rank_depth--;
        return;
    }
}

unsigned long arch_local_irq_save(void) {
    unsigned long flags = (unsigned long)this_context.irq_disabled;
    this_context.irq_disabled++;
    return flags;
}

void arch_local_irq_restore(unsigned long flags) {
    this_context.irq_disabled = (int)flags;
}

void context_irq_lock_taken(void) {
    this_context.irq_locks++;
}

void context_irq_lock_dropped(void) {
    this_context.irq_locks--;
}

void local_irq_disable(void) {
    this_context.irq_disabled++;
}

// Unmasks whatever masked before, as the kernel's single flag does. While a
// lock taken with interrupts masked is still held (spin_unlock_irq inside a
// spin_lock_irqsave section), an interrupt that takes that lock deadlocks the
// CPU; and an interrupt handler must never unmask. Both are reported.
void local_irq_enable(void) {
    context_state &c = this_context;
    if (c.hardirq > 0)
        platform_report_bug("interrupts enabled in interrupt context (completion)");
    else if (c.irq_locks > 0)
        platform_report_bug("interrupts enabled while %d lock(s) taken with interrupts masked "
                            "are held (spin_unlock_irq inside a spin_lock_irqsave section)",
                            c.irq_locks);
    c.irq_disabled = 0;
}
