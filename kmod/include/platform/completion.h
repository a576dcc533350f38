/* SPDX-License-Identifier: GPL-2.0 */
// Completions: the kernel's. The fields are listed only for the constant
// initialiser (the kernel's completion waits on a simple wait queue).
#pragma once

#include "platform/list.h"
#include "platform/spinlock.h"
#include "platform/types.h"

// Passes the kernel's completion calls on to kg_ functions and declares the record so that one can
// be defined in place. A completion is initialised first, statically or with init_completion; one
// side then waits while the other signals with complete or complete_all. The waits differ in
// whether a timeout or a signal can end them, and so in what they return.
struct alignas(KALIGN_completion) completion {
    KL_FIRST(completion, done)
    unsigned int done;
    // KL_GAP names the field before it and the one after, so adding or moving a field changes the
    // lines on both sides.
    KL_GAP(completion, done, wait_lock)
    spinlock_t wait_lock;
    KL_GAP(completion, wait_lock, wait_head)
    struct list_head wait_head;
    KL_TAIL(completion, wait_head)
};
KL_RECORD(struct completion, completion);
KL_CHECK(struct completion, completion, done);
KL_CHECK(struct completion, completion, wait_lock);
KL_CHECK(struct completion, completion, wait_head);

// The argument must name the object being defined, because an empty list head points to itself. A
// count of 0 makes the first wait block.
#define COMPLETION_INITIALIZER(work)                                                               \
    {                                                                                              \
        .done = 0, .wait_lock = __SPIN_LOCK_UNLOCKED((work).wait_lock),                            \
        .wait_head = LIST_HEAD_INIT((work).wait_head)                                              \
    }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
// On the stack the lock must be initialised at run time: lockdep refuses a
// lock outside static storage that has no class key.
#define DECLARE_COMPLETION_ONSTACK(work)                                                           \
    struct completion work;                                                                        \
    init_completion(&work)

static inline void init_completion(struct completion *x) {
    kg_init_completion(x);
}
// Needed before reuse after complete_all, whose effect otherwise lets later waits pass at once.
static inline void reinit_completion(struct completion *x) {
    kg_reinit_completion(x);
}
// Releases one waiter. With nobody waiting the signal is counted, so a later wait returns
// immediately.
static inline void complete(struct completion *x) {
    kg_complete(x);
}
static inline void complete_all(struct completion *x) {
    kg_complete_all(x);
}
static inline void wait_for_completion(struct completion *x) {
    kg_wait_for_completion(x);
}
static inline void wait_for_completion_io(struct completion *x) {
    kg_wait_for_completion_io(x);
}
// Returns 0 on timeout, otherwise the jiffies left, at least 1.
static inline unsigned long wait_for_completion_timeout(struct completion *x,
                                                        unsigned long timeout) {
    return kg_wait_for_completion_timeout(x, timeout);
}
static inline unsigned long wait_for_completion_io_timeout(struct completion *x,
                                                           unsigned long timeout) {
    return kg_wait_for_completion_io_timeout(x, timeout);
}
static inline int wait_for_completion_interruptible(struct completion *x) {
    return kg_wait_for_completion_interruptible(x);
}
// Signed because there are three outcomes: negative for a signal, 0 for a timeout, positive for
// completion.
static inline long wait_for_completion_interruptible_timeout(struct completion *x,
                                                             unsigned long timeout) {
    return kg_wait_for_completion_interruptible_timeout(x, timeout);
}
static inline int wait_for_completion_killable(struct completion *x) {
    return kg_wait_for_completion_killable(x);
}
// Takes one signal if there is one and never sleeps; completion_done only looks.
static inline bool try_wait_for_completion(struct completion *x) {
    return kg_try_wait_for_completion(x) != 0;
}
static inline bool completion_done(struct completion *x) {
    return kg_completion_done(x) != 0;
}
