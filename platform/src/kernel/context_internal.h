// SPDX-License-Identifier: GPL-2.0
// Per-thread execution context, shared by the platform's primitives.
#pragma once

struct context_state {
    int hardirq;      // >0: this thread runs a completion (interrupt) context
    int irq_disabled; // >0: interrupts masked (local_irq_disable, local_irq_save)
    int irq_locks;    // spin locks held that were taken with interrupts masked
    int rcu_depth;    // RCU read-side sections open: preemptible, yet no sleeping
    int preempt;      // spin locks held + preempt_disable nesting
    int ranks[32];    // ranks of ranked locks held, innermost last
    int rank_depth;
};

context_state &context_this_thread(void);

// Called by lock primitives around acquisition; checks and records the rank.
void context_lock_acquired(int rank, const char *what);
void context_lock_released(int rank);

// False in atomic context or inside an RCU read section: where an allocation
// that may reclaim would be reported.
bool context_may_sleep(void);
void context_rcu_enter(void);
void context_rcu_leave(void);

// Brackets the hold of a spin lock taken by spin_lock_irq or spin_lock_irqsave.
void context_irq_lock_taken(void);
void context_irq_lock_dropped(void);
