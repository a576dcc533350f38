// SPDX-License-Identifier: GPL-2.0
#include "platform/mutex.h"
#include "platform/sched.h"
#include "platform/model/bugs.h"
#include "kernel/context_internal.h"
#include "kernel/sleeplock_internal.h"

// Builds a sleeping mutex from a semaphore with a count of 1, plus an owner and a lock rank. The
// semaphore does the excluding and waiting; the owner serves the unlock check and
// mutex_is_locked(). Each successful lock records the rank and stores the owner, and unlock undoes
// both before it lets the next task in.
void mutex_init(struct mutex *lock) {
    sema_init(&lock->sem, 1);
    lock->owner = nullptr;
    lock->rank = 0;
}

namespace {

int lock_checked(struct mutex *lock, long state) {
    might_sleep();
    context_lock_acquired(lock->rank, "mutex");
    int ret = semaphore_acquire(&lock->sem, state, MAX_SCHEDULE_TIMEOUT);
    // The rank was recorded before the wait, so an interrupted wait has to take it back.
    if (ret) {
        context_lock_released(lock->rank);
        return ret;
    }
    __atomic_store_n(&lock->owner, current, __ATOMIC_SEQ_CST);
    return 0;
}

} // namespace

void mutex_lock(struct mutex *lock) {
    lock_checked(lock, TASK_UNINTERRUPTIBLE);
}

int mutex_lock_interruptible(struct mutex *lock) {
    return lock_checked(lock, TASK_INTERRUPTIBLE);
}

int mutex_trylock(struct mutex *lock) {
    // A nonzero result means that the semaphore was not taken.
    if (semaphore_trytake(&lock->sem))
        return 0;
    context_lock_acquired(lock->rank, "mutex");
    __atomic_store_n(&lock->owner, current, __ATOMIC_SEQ_CST);
    return 1;
}

void mutex_unlock(struct mutex *lock) {
    struct task_struct *owner = __atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST);
    if (owner != current)
        platform_report_bug("mutex_unlock by %s/%d of a mutex it does not hold (%p)", current->comm,
                            current->pid, (void *)lock);
    // Cleared before up(), since afterwards the next holder may already have stored itself as
    // owner.
    __atomic_store_n(&lock->owner, (struct task_struct *)nullptr, __ATOMIC_SEQ_CST);
    context_lock_released(lock->rank);
    // The rank is released above; the semaphore's own rank is 0, so up() adds nothing.
    up(&lock->sem);
}

bool mutex_is_locked(struct mutex *lock) {
    return __atomic_load_n(&lock->owner, __ATOMIC_SEQ_CST) != nullptr;
}
