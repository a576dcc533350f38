/* SPDX-License-Identifier: GPL-2.0 */
// Reader-writer semaphores: many readers or one writer. Waiters are served
// in arrival order, so a waiting writer holds back later readers.
#pragma once

#include "platform/types.h"
#include "platform/list.h"
#include "platform/spinlock.h"

struct rw_semaphore {
    spinlock_t wait_lock;       // guards count and wait_list
    long count;                 // readers holding it, or -1 when a writer holds it
    struct list_head wait_list; // queued down_read / down_write callers
    int rank;                   // lock-order rank, 0 unranked
};

#define __RWSEM_INITIALIZER(name)                                                                  \
    { __SPIN_LOCK_UNLOCKED((name).wait_lock), 0, LIST_HEAD_INIT((name).wait_list), 0 }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

static inline void init_rwsem(struct rw_semaphore *sem) {
    spin_lock_init(&sem->wait_lock);
    sem->count = 0;
    INIT_LIST_HEAD(&sem->wait_list);
    sem->rank = 0;
}

void down_read(struct rw_semaphore *sem);
int down_read_interruptible(struct rw_semaphore *sem); // 0, or -EINTR
int down_read_trylock(struct rw_semaphore *sem);       // 1 when taken
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_killable(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem); // 1 when taken
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
bool rwsem_is_locked(struct rw_semaphore *sem);
