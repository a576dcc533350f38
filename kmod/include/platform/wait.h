/* SPDX-License-Identifier: GPL-2.0 */
// Wait queues: the kernel's records and functions; the wait_event family
// (the model's platform/wait_event.h) over the kernel's exported steps
// (init_wait_entry, prepare_to_wait_event, finish_wait).
#pragma once

#include "platform/list.h"
#include "platform/sched.h"
#include "platform/spinlock.h"
#include "platform/types.h"

// Declares wait-queue entries and heads laid out as the running kernel's own, and passes the queue
// operations on to kg_ functions, so an entry built here can sit on a kernel list. A waiter builds
// an entry, queues it with one of the prepare functions, tests its condition, sleeps, and ends
// with finish_wait. A waker changes the condition first and then calls a wake_up macro, which
// walks the head's list and calls the entries' func. The wait_event macros included at the end
// build on these steps, so they must come last.
struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags,
                                 void *key);

#define WQ_FLAG_EXCLUSIVE KC_WQ_FLAG_EXCLUSIVE

// The layout macros between the fields name the neighbours on both sides, so adding or moving a
// field means changing them and the KL_CHECK lines below together.
struct alignas(KALIGN_wait_queue_entry) wait_queue_entry {
    KL_FIRST(wait_queue_entry, flags)
    unsigned int flags;
    KL_GAP(wait_queue_entry, flags, private_data)
    void *private_data; // the waiting task
    KL_GAP(wait_queue_entry, private_data, func)
    wait_queue_func_t func;
    KL_GAP(wait_queue_entry, func, entry)
    struct list_head entry;
    KL_TAIL(wait_queue_entry, entry)
};
typedef struct wait_queue_entry wait_queue_entry_t;
KL_RECORD(struct wait_queue_entry, wait_queue_entry);
KL_CHECK(struct wait_queue_entry, wait_queue_entry, flags);
KL_CHECK(struct wait_queue_entry, wait_queue_entry, private_data);
KL_CHECK(struct wait_queue_entry, wait_queue_entry, func);
KL_CHECK(struct wait_queue_entry, wait_queue_entry, entry);

struct alignas(KALIGN_wait_queue_head) wait_queue_head {
    KL_FIRST(wait_queue_head, lock)
    spinlock_t lock;
    KL_GAP(wait_queue_head, lock, head)
    struct list_head head;
    KL_TAIL(wait_queue_head, head)
};
typedef struct wait_queue_head wait_queue_head_t;
KL_RECORD(struct wait_queue_head, wait_queue_head);
KL_CHECK(struct wait_queue_head, wait_queue_head, lock);
KL_CHECK(struct wait_queue_head, wait_queue_head, head);

// An empty list is a head whose two pointers point at itself, not null ones. The argument must be
// the variable being defined, since its own address goes into the initialiser.
#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                                        \
    {                                                                                              \
        .lock = __SPIN_LOCK_UNLOCKED((name).lock), .head = { &(name).head, &(name).head }          \
    }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

#define init_waitqueue_head(wq_head) KL_WITH_CLASS(kg_init_waitqueue_head_key, wq_head)

// Macros, not inline wrappers, because their addresses are stored in func. The default function
// wakes the task and leaves the entry queued; the autoremove one also unlinks the entry once the
// wake succeeds.
#define default_wake_function kg_default_wake_function
#define autoremove_wake_function kg_autoremove_wake_function

static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry, struct task_struct *p) {
    wq_entry->flags = 0;
    wq_entry->private_data = p;
    wq_entry->func = default_wake_function;
    // The self-linked node marks the entry as not queued; prepare_to_wait and finish_wait test for
    // that, so stray pointers here would mislead them.
    INIT_LIST_HEAD(&wq_entry->entry);
}
static inline void init_wait_entry(struct wait_queue_entry *wq_entry, int flags) {
    kg_init_wait_entry(wq_entry, flags);
}

// Takes current, so it must be expanded in the task that is going to sleep.
#define DEFINE_WAIT(name)                                                                          \
    struct wait_queue_entry name = {.flags = 0,                                                    \
                                    .private_data = current,                                       \
                                    .func = autoremove_wake_function,                              \
                                    .entry = LIST_HEAD_INIT((name).entry)}
// Uses the default wake function, so the entry stays queued after a wake until remove_wait_queue
// takes it off.
#define DECLARE_WAITQUEUE(name, tsk)                                                               \
    struct wait_queue_entry name = {.flags = 0,                                                    \
                                    .private_data = tsk,                                           \
                                    .func = default_wake_function,                                 \
                                    .entry = LIST_HEAD_INIT((name).entry)}

static inline void add_wait_queue(struct wait_queue_head *wq_head,
                                  struct wait_queue_entry *wq_entry) {
    kg_add_wait_queue(wq_head, wq_entry);
}
static inline void add_wait_queue_exclusive(struct wait_queue_head *wq_head,
                                            struct wait_queue_entry *wq_entry) {
    kg_add_wait_queue_exclusive(wq_head, wq_entry);
}
static inline void remove_wait_queue(struct wait_queue_head *wq_head,
                                     struct wait_queue_entry *wq_entry) {
    kg_remove_wait_queue(wq_head, wq_entry);
}
#include "platform/include/platform/wait_locked.h"
static inline void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr) {
    kg_wake_up_locked(wq_head, mode, nr);
}
static inline void prepare_to_wait(struct wait_queue_head *wq_head,
                                   struct wait_queue_entry *wq_entry, int state) {
    kg_prepare_to_wait(wq_head, wq_entry, state);
}
static inline void prepare_to_wait_exclusive(struct wait_queue_head *wq_head,
                                             struct wait_queue_entry *wq_entry, int state) {
    kg_prepare_to_wait_exclusive(wq_head, wq_entry, state);
}
static inline long prepare_to_wait_event(struct wait_queue_head *wq_head,
                                         struct wait_queue_entry *wq_entry, int state) {
    return kg_prepare_to_wait_event(wq_head, wq_entry, state);
}
static inline void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) {
    kg_finish_wait(wq_head, wq_entry);
}
static inline void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr,
                             void *key) {
    kg_wake_up(wq_head, mode, nr, key);
}
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)

static inline bool waitqueue_active(struct wait_queue_head *wq_head) {
    return kg_waitqueue_active(wq_head) != 0;
}
static inline bool wq_has_sleeper(struct wait_queue_head *wq_head) {
    return kg_wq_has_sleeper(wq_head) != 0;
}

// The wait_event family: the model's, over the kernel's steps above.
#include "platform/include/platform/wait_event.h"
