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

// Called with sem->lock held (irqs saved); drops it while sleeping.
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
    spin_lock_irqsave(&sem->lock, flags);
    if (sem->count > 0)
        sem->count--;
    else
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

int down_trylock(struct semaphore *sem) {
    unsigned long flags;
    int busy = 1;
    spin_lock_irqsave(&sem->lock, flags);
    if (sem->count > 0) {
        sem->count--;
        busy = 0;
    }
    spin_unlock_irqrestore(&sem->lock, flags);
    if (!busy)
        context_lock_acquired(sem->rank, "semaphore");
    return busy;
}

// Hands the count straight to the first waiter, so a later down() cannot
// overtake it.
void up(struct semaphore *sem) {
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    if (list_empty(&sem->wait_list)) {
        sem->count++;
    } else {
        semaphore_waiter *waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
        list_del(&waiter->list);
        waiter->up = true;
        wake_up_process(waiter->task);
    }
    spin_unlock_irqrestore(&sem->lock, flags);
    context_lock_released(sem->rank);
}
