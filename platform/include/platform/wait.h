/* SPDX-License-Identifier: GPL-2.0 */
// Wait queues. Waiters sleep on a queue head until a waker calls wake_up*.
// The wake-up side never sleeps, so it may run in interrupt context.
#pragma once

#include "platform/types.h"
#include "platform/list.h"
#include "platform/spinlock.h"
#include "platform/sched.h"

struct wait_queue_entry;
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned mode, int flags,
                                 void *key);

#define WQ_FLAG_EXCLUSIVE 0x01

struct wait_queue_entry {
    unsigned int flags; // WQ_FLAG_*
    void *private_data; // the waiting task
    wait_queue_func_t func;
    struct list_head entry;
};
typedef struct wait_queue_entry wait_queue_entry_t;

struct wait_queue_head {
    spinlock_t lock; // guards head
    struct list_head head;
};
typedef struct wait_queue_head wait_queue_head_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name)                                                        \
    {                                                                                              \
        __SPIN_LOCK_UNLOCKED(name.lock), {                                                         \
            &(name).head, &(name).head                                                             \
        }                                                                                          \
    }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

static inline void init_waitqueue_head(wait_queue_head_t *wq_head) {
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);
// Wakes the task and unlinks the entry, so a later wake-up goes to another waiter.
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags,
                             void *key);

static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry, struct task_struct *p) {
    wq_entry->flags = 0;
    wq_entry->private_data = p;
    wq_entry->func = default_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);

#define DEFINE_WAIT(name)                                                                          \
    struct wait_queue_entry name = {0, current, autoremove_wake_function,                          \
                                    LIST_HEAD_INIT((name).entry)}
#define DECLARE_WAITQUEUE(name, tsk)                                                               \
    struct wait_queue_entry name = {0, tsk, default_wake_function, LIST_HEAD_INIT((name).entry)}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

#include "platform/wait_locked.h"
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);

// Queues the entry (once) and sets the task state; test the condition after it.
void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                               int state);
// As prepare_to_wait, but returns -ERESTARTSYS instead when the state is
// interruptible and a signal is pending.
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                           int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

// Wakes every non-exclusive waiter and up to nr exclusive ones (0: all). Does not sleep.
void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key);
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)

bool waitqueue_active(struct wait_queue_head *wq_head);
bool wq_has_sleeper(struct wait_queue_head *wq_head);

#include "platform/wait_event.h"
