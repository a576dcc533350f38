// SPDX-License-Identifier: GPL-2.0
// Bounded busy waiting for the hand-offs of the block path. Putting a thread
// to sleep and waking it costs several microseconds on a virtual machine, a
// hand-off between two spinning threads a fraction of one; so a waiter that
// expects an answer soon spins for a short budget first, then sleeps. The
// spin never outlasts its budget and yields the CPU now and then, so that on a
// machine with few CPUs the thread it waits for still gets to run.
#pragma once

#include <sched.h>

#include <chrono>

// Host CPUs this process may run on, counted once; at least 1.
int spin_host_cpus(void);

// The budgets in nanoseconds, 0 where spinning cannot help (one CPU).
long spin_budget_waiter_ns(void); // a task waiting for a completion
long spin_budget_worker_ns(void); // an irq worker waiting for its next request

static inline void spin_cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until done() holds or budget_ns has passed; true when done() held.
// Does not sleep.
template <class Pred> bool spin_until(Pred done, long budget_ns) {
    constexpr unsigned int clock_every = 64; // polls between clock reads
    constexpr long yield_every_ns = 4000;    // CPU time between yields
    if (budget_ns <= 0)
        return done();
    using clock = std::chrono::steady_clock;
    const clock::time_point start = clock::now();
    long next_yield = yield_every_ns;
    for (unsigned int polls = 1;; polls++) {
        if (done())
            return true;
        spin_cpu_relax();
        if (polls % clock_every)
            continue;
        long spent =
            (long)std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start)
                .count();
        if (spent >= budget_ns)
            return done();
        if (spent >= next_yield) {
            sched_yield();
            next_yield = spent + yield_every_ns;
        }
    }
}
