/* SPDX-License-Identifier: GPL-2.0 */
// Sleeping mutual exclusion with an owner. Only the owner may unlock.
#pragma once

#include "platform/semaphore.h"

struct task_struct;

struct mutex {
    struct semaphore sem;      // count 1 when free
    struct task_struct *owner; // holder, nullptr when free
    int rank;                  // lock-order rank, 0 unranked
};

#define __MUTEX_INITIALIZER(name)                                                                  \
    { __SEMAPHORE_INITIALIZER((name).sem, 1), nullptr, 0 }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock);
int mutex_lock_interruptible(struct mutex *lock); // 0, or -EINTR
int mutex_trylock(struct mutex *lock);            // 1 when taken, 0 when busy
void mutex_unlock(struct mutex *lock);
bool mutex_is_locked(struct mutex *lock);
static inline void mutex_destroy(struct mutex *lock) {
    (void)lock;
}
