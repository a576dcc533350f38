/* SPDX-License-Identifier: GPL-2.0 */
// Counting semaphores: the kernel's. The fields are listed only so that
// DEFINE_SEMAPHORE can be a constant initialiser.
#pragma once

#include "platform/list.h"
#include "platform/spinlock.h"
#include "platform/types.h"

// Gives C++ the kernel's counting semaphore, set up by DEFINE_SEMAPHORE or sema_init and then
// worked through glue calls. The down functions take one from count, or wait on wait_list when it
// is zero; up gives one back or wakes a waiter. There is no owner, so one task may call down and
// another up.
struct alignas(KALIGN_semaphore) semaphore {
    KL_FIRST(semaphore, lock)
    spinlock_t lock;
    KL_GAP(semaphore, lock, count)
    unsigned int count;
    KL_GAP(semaphore, count, wait_list)
    struct list_head wait_list;
    KL_TAIL(semaphore, wait_list)
};
KL_RECORD(struct semaphore, semaphore);
KL_CHECK(struct semaphore, semaphore, lock);
KL_CHECK(struct semaphore, semaphore, count);
KL_CHECK(struct semaphore, semaphore, wait_list);

// n is the number of holders admitted at once: 1 gives mutual exclusion, and 0 makes the first
// down wait for an up.
#define __SEMAPHORE_INITIALIZER(name, n)                                                           \
    {                                                                                              \
        .lock = __SPIN_LOCK_UNLOCKED((name).lock), .count = (n),                                   \
        .wait_list = LIST_HEAD_INIT((name).wait_list)                                              \
    }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(struct semaphore *sem, int val) {
    kg_sema_init(sem, val);
}
static inline void down(struct semaphore *sem) {
    kg_down(sem);
}
static inline int down_interruptible(struct semaphore *sem) {
    return kg_down_interruptible(sem);
}
static inline int down_killable(struct semaphore *sem) {
    return kg_down_killable(sem);
}
// Returns 0 when taken and 1 when not, the opposite of mutex_trylock.
static inline int down_trylock(struct semaphore *sem) {
    return kg_down_trylock(sem);
}
// Returns -ETIME if the jiffies run out first.
static inline int down_timeout(struct semaphore *sem, long jiffies_timeout) {
    return kg_down_timeout(sem, jiffies_timeout);
}
static inline void up(struct semaphore *sem) {
    kg_up(sem);
}
