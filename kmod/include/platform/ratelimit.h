/* SPDX-License-Identifier: GPL-2.0 */
// Rate limits of log lines: the kernel's state and ___ratelimit. The state
// is laid out as the kernel has it, so that a call site's static state is a
// constant initialiser, as the kernel's DEFINE_RATELIMIT_STATE is.
#pragma once

#include "platform/printk.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define DEFAULT_RATELIMIT_INTERVAL KC_DEFAULT_RATELIMIT_INTERVAL
#define DEFAULT_RATELIMIT_BURST KC_DEFAULT_RATELIMIT_BURST

// The fields the driver's initialiser writes, in this kernel's order (6.12
// put flags, which stays zero and is not declared, before begin).
#define KL_DECL_ratelimit_state_lock spinlock_t lock; // the kernel's raw spin lock: the same bytes
#define KL_DECL_ratelimit_state_interval int interval;
#define KL_DECL_ratelimit_state_burst int burst;
#define KL_DECL_ratelimit_state_printed int printed;
#define KL_DECL_ratelimit_state_missed int missed;
#define KL_DECL_ratelimit_state_begin unsigned long begin;
struct alignas(KALIGN_ratelimit_state) ratelimit_state {
    KL_FIELDS_ratelimit_state;
};
KL_RECORD(struct ratelimit_state, ratelimit_state);
KL_CHECKS_ratelimit_state(struct ratelimit_state);

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init)                                      \
    {                                                                                              \
        .lock = __SPIN_LOCK_UNLOCKED(name.lock), .interval = interval_init, .burst = burst_init,   \
        .printed = 0, .missed = 0, .begin = 0                                                      \
    }
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                                    \
    struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

static inline int ___ratelimit(struct ratelimit_state *rs, const char *func) {
    return kg_ratelimit(rs, func);
}
#define __ratelimit(state) ___ratelimit(state, __func__)

#define printk_ratelimited(fmt, ...)                                                               \
    ({                                                                                             \
        static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);   \
        if (__ratelimit(&_rs))                                                                     \
            printk(fmt, ##__VA_ARGS__);                                                            \
    })
