/* SPDX-License-Identifier: GPL-2.0 */
// Counting semaphores. down* may sleep; up() does not and may be called from
// any context, by any task.
#pragma once

#include "platform/types.h"
#include "platform/list.h"
#include "platform/spinlock.h"

struct semaphore {
    spinlock_t lock;            // guards count and wait_list
    unsigned int count;         // changed under lock; polled without it by a contended down()
    struct list_head wait_list; // tasks waiting in down*, first come first served
    int rank;                   // lock-order rank, 0 unranked
};

#define __SEMAPHORE_INITIALIZER(name, n)                                                           \
    { __SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).wait_list), 0 }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(struct semaphore *sem, int val) {
    spin_lock_init(&sem->lock);
    sem->count = (unsigned int)val;
    INIT_LIST_HEAD(&sem->wait_list);
    sem->rank = 0;
}

void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem); // 0, or -EINTR when a signal ended the wait
int down_killable(struct semaphore *sem);
int down_trylock(struct semaphore *sem); // 0 when taken, 1 when not (kernel sense)
int down_timeout(struct semaphore *sem, long jiffies_timeout); // 0, or -ETIME
void up(struct semaphore *sem);
