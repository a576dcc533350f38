// SPDX-License-Identifier: GPL-2.0
// Before the platform's headers: their `current` would clash with the library's.
#include "kernel/spin_internal.h"

#include "platform/semaphore.h"
#include "platform/sched.h"
#include "kernel/context_internal.h"
#include "kernel/sleeplock_internal.h"

namespace {

struct semaphore_waiter {
    struct list_head list;
    struct task_struct *task;
    bool up; // set by up() when it handed the count to this waiter
};

unsigned int load_count(struct semaphore *sem) {
    return __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
}

// Takes the count when there is one. Called with sem->lock held.
bool take_count_locked(struct semaphore *sem) {
    unsigned int count = load_count(sem);
    if (count == 0)
        return false;
    __atomic_store_n(&sem->count, count - 1, __ATOMIC_RELAXED);
    return true;
}

bool try_take(struct semaphore *sem) {
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    bool taken = take_count_locked(sem);
    spin_unlock_irqrestore(&sem->lock, flags);
    return taken;
}

// Polls for a count that a running holder is about to give back, for the
// budget of a waiter of the block path, before the caller sleeps. Holders of
// the driver's semaphores keep them for about a microsecond, while a sleep
// and its wake-up cost several. This takes nothing from a sleeper: while one
// waits, up() hands it the count and the count stays 0. The lock is only
// taken when a count is seen.
bool spin_for_count(struct semaphore *sem) {
    return spin_until([sem] { return load_count(sem) > 0 && try_take(sem); },
                      spin_budget_waiter_ns());
}

// Called with sem->lock held (irqs saved); drops it while sleeping. As the
// kernel's: up() hands the count to the first sleeper itself, so no running
// task can take it meanwhile (no barging), and a woken sleeper owns it.
int sleep_for_count(struct semaphore *sem, long state, long timeout) {
    semaphore_waiter waiter;
    waiter.task = current;
    waiter.up = false;
    list_add_tail(&waiter.list, &sem->wait_list);
    for (;;) {
        if (signal_pending_state(state, waiter.task)) {
            list_del(&waiter.list);
            return -EINTR;
        }
        if (timeout <= 0) {
            list_del(&waiter.list);
            return -ETIME;
        }
        __set_current_state(state);
        spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&sem->lock);
        if (waiter.up)
            return 0;
    }
}

int down_checked(struct semaphore *sem, long state, long timeout) {
    might_sleep();
    context_lock_acquired(sem->rank, "semaphore");
    int ret = semaphore_acquire(sem, state, timeout);
    if (ret)
        context_lock_released(sem->rank);
    return ret;
}

} // namespace

int semaphore_acquire(struct semaphore *sem, long state, long timeout) {
    unsigned long flags;
    int ret = 0;
    if (try_take(sem))
        return 0;
    // A wait of no time, or one a signal already ends, fails at once.
    if (timeout > 0 && !signal_pending_state(state, current) && spin_for_count(sem))
        return 0;
    spin_lock_irqsave(&sem->lock, flags);
    if (!take_count_locked(sem))
        ret = sleep_for_count(sem, state, timeout);
    spin_unlock_irqrestore(&sem->lock, flags);
    return ret;
}

void down(struct semaphore *sem) {
    down_checked(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_interruptible(struct semaphore *sem) {
    return down_checked(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int down_killable(struct semaphore *sem) {
    return down_checked(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int down_timeout(struct semaphore *sem, long jiffies_timeout) {
    return down_checked(sem, TASK_UNINTERRUPTIBLE, jiffies_timeout);
}

int semaphore_trytake(struct semaphore *sem) {
    return try_take(sem) ? 0 : 1;
}

int down_trylock(struct semaphore *sem) {
    if (!try_take(sem))
        return 1;
    context_lock_acquired(sem->rank, "semaphore");
    return 0;
}

// Hands the count to the first sleeper and wakes it, as the kernel's up():
// tasks that arrive meanwhile find no count and queue behind it. With nobody
// asleep it only raises the count, which a poller takes without any wake-up.
void up(struct semaphore *sem) {
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    if (list_empty(&sem->wait_list)) {
        __atomic_store_n(&sem->count, load_count(sem) + 1, __ATOMIC_RELAXED);
    } else {
        semaphore_waiter *waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
        list_del(&waiter->list);
        waiter->up = true;
        wake_up_process(waiter->task);
    }
    spin_unlock_irqrestore(&sem->lock, flags);
    context_lock_released(sem->rank);
}
