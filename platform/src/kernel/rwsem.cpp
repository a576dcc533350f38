// SPDX-License-Identifier: GPL-2.0
#include "platform/rwsem.h"
#include "platform/sched.h"
#include "platform/model/bugs.h"
#include "kernel/context_internal.h"

namespace {

// Implements a sleeping reader-writer lock that serves its waiters in queue order. The count is -1
// under a writer, 0 when free and n under n readers; it changes only under wait_lock, as does the
// queue. A task that cannot take the lock at once queues a waiter from its own stack and sleeps.
// The releaser updates the count on the waiter's behalf before waking it, so a waiter that finds
// granted set already owns the lock.
struct rwsem_waiter {
    struct list_head list;
    struct task_struct *task;
    bool writer;
    bool granted; // set by the releaser that handed the lock over
};

// Grants the lock to waiters at the head of the queue while they fit:
// one writer when free, or every leading reader while no writer holds it.
void grant_waiters_locked(struct rw_semaphore *sem) {
    while (!list_empty(&sem->wait_list)) {
        rwsem_waiter *w = list_first_entry(&sem->wait_list, rwsem_waiter, list);
        // With the count at 0 and reader, reader, writer queued, both readers are granted and the
        // count becomes 2; the writer then stops the loop until both have left.
        if (w->writer ? sem->count != 0 : sem->count < 0)
            return;
        sem->count = w->writer ? -1 : sem->count + 1;
        list_del(&w->list);
        struct task_struct *task = w->task;
        w->granted = true;
        wake_up_process(task);
        if (sem->count < 0)
            return;
    }
}

bool can_take_locked(struct rw_semaphore *sem, bool writer) {
    // A newcomer must not pass the queue, even as a reader while readers hold the lock; otherwise
    // a steady stream of readers could starve a waiting writer.
    if (!list_empty(&sem->wait_list))
        return false;
    return writer ? sem->count == 0 : sem->count >= 0;
}

void take_locked(struct rw_semaphore *sem, bool writer) {
    sem->count = writer ? -1 : sem->count + 1;
}

// Called with wait_lock held; drops it while sleeping.
int sleep_for_lock(struct rw_semaphore *sem, bool writer, long state) {
    rwsem_waiter waiter;
    waiter.task = current;
    waiter.writer = writer;
    waiter.granted = false;
    list_add_tail(&waiter.list, &sem->wait_list);
    for (;;) {
        // Reached on entry and after a wake-up without a grant. As granted is tested before
        // looping back, a signal cannot make a task that already owns the lock return -EINTR and
        // leave it held.
        if (signal_pending_state(state, waiter.task)) {
            list_del(&waiter.list);
            // Readers queued behind a departing writer may go now.
            grant_waiters_locked(sem);
            return -EINTR;
        }
        // Set before wait_lock is dropped. A grant needs that lock, so its wake-up comes later and
        // sets the state back to running, and schedule() then returns instead of sleeping through
        // it.
        __set_current_state(state);
        spin_unlock_irq(&sem->wait_lock);
        schedule();
        spin_lock_irq(&sem->wait_lock);
        if (waiter.granted)
            return 0;
    }
}

int acquire(struct rw_semaphore *sem, bool writer, long state) {
    unsigned long flags;
    int ret = 0;
    might_sleep();
    // Recorded before the wait, so a wait that fails must release the rank again below.
    context_lock_acquired(sem->rank, writer ? "rwsem (write)" : "rwsem (read)");
    spin_lock_irqsave(&sem->wait_lock, flags);
    if (can_take_locked(sem, writer))
        take_locked(sem, writer);
    else
        ret = sleep_for_lock(sem, writer, state);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    if (ret)
        context_lock_released(sem->rank);
    return ret;
}

int try_acquire(struct rw_semaphore *sem, bool writer) {
    unsigned long flags;
    bool taken = false;
    spin_lock_irqsave(&sem->wait_lock, flags);
    if (can_take_locked(sem, writer)) {
        take_locked(sem, writer);
        taken = true;
    }
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    // A trylock never waits, so the rank is recorded only once the lock is held.
    if (taken)
        context_lock_acquired(sem->rank, writer ? "rwsem (write)" : "rwsem (read)");
    return taken;
}

void release(struct rw_semaphore *sem, bool writer) {
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    // A release that does not match the count is reported and leaves the count unchanged.
    if (writer ? sem->count != -1 : sem->count <= 0)
        platform_report_bug("%s of an rw_semaphore not held that way (%p)",
                            writer ? "up_write" : "up_read", (void *)sem);
    else
        sem->count = writer ? 0 : sem->count - 1;
    grant_waiters_locked(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
    context_lock_released(sem->rank);
}

} // namespace

void down_read(struct rw_semaphore *sem) {
    // The result can be dropped: signal_pending_state() is 0 for an uninterruptible state, so the
    // wait ends only with the lock granted.
    acquire(sem, false, TASK_UNINTERRUPTIBLE);
}
int down_read_interruptible(struct rw_semaphore *sem) {
    return acquire(sem, false, TASK_INTERRUPTIBLE);
}
int down_read_trylock(struct rw_semaphore *sem) {
    return try_acquire(sem, false);
}
void up_read(struct rw_semaphore *sem) {
    release(sem, false);
}
void down_write(struct rw_semaphore *sem) {
    acquire(sem, true, TASK_UNINTERRUPTIBLE);
}
int down_write_killable(struct rw_semaphore *sem) {
    return acquire(sem, true, TASK_KILLABLE);
}
int down_write_trylock(struct rw_semaphore *sem) {
    return try_acquire(sem, true);
}
void up_write(struct rw_semaphore *sem) {
    release(sem, true);
}

void downgrade_write(struct rw_semaphore *sem) {
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    // The caller must hold the lock for writing. Going from -1 straight to 1 leaves no moment at
    // which another writer could get in; readers at the head of the queue then join. The rank
    // stays recorded until the caller's up_read().
    sem->count = 1;
    grant_waiters_locked(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

bool rwsem_is_locked(struct rw_semaphore *sem) {
    return __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST) != 0;
}
