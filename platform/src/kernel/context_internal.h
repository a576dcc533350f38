// Per-thread execution context, shared by the platform's primitives.
#pragma once

struct context_state {
    int hardirq;      // >0: this thread runs a completion (interrupt) context
    int irq_disabled; // nesting of local_irq_save / spin_lock_irqsave
    int preempt;      // spin locks held + preempt_disable nesting
    int ranks[32];    // ranks of ranked locks held, innermost last
    int rank_depth;
};

context_state &context_this_thread(void);

// Called by lock primitives around acquisition; checks and records the rank.
void context_lock_acquired(int rank, const char *what);
void context_lock_released(int rank);
