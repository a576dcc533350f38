/* SPDX-License-Identifier: GPL-2.0 */
// The wait_event family, written over the steps every wait queue offers
// (init_wait_entry, prepare_to_wait_event, finish_wait, schedule,
// schedule_timeout) the way the kernel's own macros are. Included by
// platform/wait.h once those are declared; the kernel-module build's wait.h
// includes it too.
#pragma once

#include "platform/processor.h"
#include "platform/time.h"

// `cmd` is how one round of waiting sleeps.
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd)                              \
    ({                                                                                             \
        long __ret = ret;                                                                          \
        struct wait_queue_entry __wq_entry;                                                        \
        init_wait_entry(&__wq_entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);                           \
        for (;;) {                                                                                 \
            long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, state);                    \
            if (condition)                                                                         \
                break;                                                                             \
            if (__int) {                                                                           \
                __ret = __int;                                                                     \
                break;                                                                             \
            }                                                                                      \
            cmd;                                                                                   \
        }                                                                                          \
        finish_wait(&(wq_head), &__wq_entry);                                                      \
        __ret;                                                                                     \
    })

// True when the condition holds or the time is up; makes a true condition
// report at least 1 jiffy left.
#define ___wait_cond_timeout(condition)                                                            \
    ({                                                                                             \
        bool __cond = (condition);                                                                 \
        if (__cond && !__ret)                                                                      \
            __ret = 1;                                                                             \
        __cond || !__ret;                                                                          \
    })

#define wait_event(wq_head, condition)                                                             \
    do {                                                                                           \
        might_sleep();                                                                             \
        if (condition)                                                                             \
            break;                                                                                 \
        (void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule());           \
    } while (0)

// 0 when the condition became true, -ERESTARTSYS when a signal ended the wait.
#define wait_event_interruptible(wq_head, condition)                                               \
    ({                                                                                             \
        int __rc = 0;                                                                              \
        might_sleep();                                                                             \
        if (!(condition))                                                                          \
            __rc = (int)___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule());   \
        __rc;                                                                                      \
    })

#define wait_event_killable(wq_head, condition)                                                    \
    ({                                                                                             \
        int __rc = 0;                                                                              \
        might_sleep();                                                                             \
        if (!(condition))                                                                          \
            __rc = (int)___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0, schedule());        \
        __rc;                                                                                      \
    })

// 0 when the time ran out with the condition false, else the jiffies left (>= 1).
#define wait_event_timeout(wq_head, condition, timeout)                                            \
    ({                                                                                             \
        long __ret = timeout;                                                                      \
        might_sleep();                                                                             \
        if (!___wait_cond_timeout(condition))                                                      \
            __ret = ___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE,  \
                                  0, timeout, __ret = schedule_timeout(__ret));                    \
        __ret;                                                                                     \
    })

// As wait_event_timeout, or -ERESTARTSYS when a signal ended the wait.
#define wait_event_interruptible_timeout(wq_head, condition, timeout)                              \
    ({                                                                                             \
        long __ret = timeout;                                                                      \
        might_sleep();                                                                             \
        if (!___wait_cond_timeout(condition))                                                      \
            __ret = ___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, 0, \
                                  timeout, __ret = schedule_timeout(__ret));                       \
        __ret;                                                                                     \
    })

// As wait_event_timeout, in TASK_IDLE: no signal ends it, and the sleeper
// counts neither as load nor as a hung task.
#define wait_event_idle_timeout(wq_head, condition, timeout)                                       \
    ({                                                                                             \
        long __ret = timeout;                                                                      \
        might_sleep();                                                                             \
        if (!___wait_cond_timeout(condition))                                                      \
            __ret = ___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_IDLE, 0, timeout, \
                                  __ret = schedule_timeout(__ret));                                \
        __ret;                                                                                     \
    })

// Exclusive waits: one wake_up() ends only one of them.
#define wait_event_interruptible_exclusive(wq_head, condition)                                     \
    ({                                                                                             \
        int __rc = 0;                                                                              \
        might_sleep();                                                                             \
        if (!(condition))                                                                          \
            __rc = (int)___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 1, 0, schedule());   \
        __rc;                                                                                      \
    })

// Polls the condition for up to poll_ns before a wait sleeps: a task whose
// condition comes true within microseconds keeps its CPU instead of paying a
// sleeping wake-up, which costs several times more than the wait itself. The
// poll stops early when the CPU is wanted elsewhere or a signal is pending.
#define ___wait_poll(condition, poll_ns)                                                           \
    do {                                                                                           \
        const u64 __poll_end = ktime_get_ns() + (poll_ns);                                         \
        while (!(condition) && !need_resched() && !signal_pending(current) &&                      \
               ktime_get_ns() < __poll_end)                                                        \
            cpu_relax();                                                                           \
    } while (0)

// As wait_event_interruptible_timeout, after polling the condition for up to
// poll_ns nanoseconds.
#define wait_event_interruptible_timeout_polled(wq_head, condition, timeout, poll_ns)              \
    ({                                                                                             \
        might_sleep();                                                                             \
        if (!(condition))                                                                          \
            ___wait_poll(condition, poll_ns);                                                      \
        wait_event_interruptible_timeout(wq_head, condition, timeout);                             \
    })

// As wait_event_idle_timeout, after polling the condition for up to
// poll_ns nanoseconds.
#define wait_event_idle_timeout_polled(wq_head, condition, timeout, poll_ns)                       \
    ({                                                                                             \
        might_sleep();                                                                             \
        if (!(condition))                                                                          \
            ___wait_poll(condition, poll_ns);                                                      \
        wait_event_idle_timeout(wq_head, condition, timeout);                                      \
    })
