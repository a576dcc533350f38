/* SPDX-License-Identifier: GPL-2.0 */
// Rate limits of log lines, as the kernel has them: each call site of
// printk_ratelimited lets DEFAULT_RATELIMIT_BURST lines through per
// DEFAULT_RATELIMIT_INTERVAL and drops the rest; when a window with drops
// ends, the next line that gets through is preceded by "FUNC: N callbacks
// suppressed" at warning level. Never sleeps; callable from interrupt context.
#pragma once

#include "platform/printk.h"
#include "platform/spinlock.h"
#include "platform/time.h"

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
    spinlock_t lock; // guards the rest; taken with trylock only
    int interval;    // jiffies; 0: no limit
    int burst;       // lines per interval
    int printed;
    int missed;
    unsigned long begin; // jiffies when the window began; 0: none yet
    unsigned long flags;
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init)                                      \
    {                                                                                              \
        .lock = __SPIN_LOCK_UNLOCKED(name.lock), .interval = interval_init, .burst = burst_init,   \
        .printed = 0, .missed = 0, .begin = 0, .flags = 0                                          \
    }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                                    \
    struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

// 1: the caller may go on (print); 0: it is over the limit.
int ___ratelimit(struct ratelimit_state *rs, const char *func);
#define __ratelimit(state) ___ratelimit(state, __func__)

#define printk_ratelimited(fmt, ...)                                                               \
    ({                                                                                             \
        static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);   \
        if (__ratelimit(&_rs))                                                                     \
            printk(fmt, ##__VA_ARGS__);                                                            \
    })
