// SPDX-License-Identifier: GPL-2.0
// Completions. A waiter spins for a short budget before it sleeps: most
// completions it waits for (a memdisk request) arrive within microseconds,
// sooner than a sleeping thread can be woken. done is written under the wait
// lock and read without it by spinning waiters, so it is accessed atomically.
#include <climits>

// Before the platform's headers: their `current` would clash with the library's.
#include "kernel/spin_internal.h"

#include "platform/completion.h"

namespace {

unsigned int load_done(struct completion *x) {
    return __atomic_load_n(&x->done, __ATOMIC_ACQUIRE);
}
void store_done(struct completion *x, unsigned int done) {
    __atomic_store_n(&x->done, done, __ATOMIC_RELEASE);
}

} // namespace

void complete(struct completion *x) {
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (x->done != UINT_MAX)
        store_done(x, x->done + 1);
    __wake_up_locked(&x->wait, TASK_NORMAL, 1);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x) {
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    store_done(x, UINT_MAX);
    __wake_up_locked(&x->wait, TASK_NORMAL, 0);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

namespace {

// Called with x->wait.lock held; drops it while sleeping. Returns the
// jiffies left (0 on time-out) or -ERESTARTSYS.
long wait_done_locked(struct completion *x, long timeout, long state) {
    DECLARE_WAITQUEUE(wait, current);
    wait.flags |= WQ_FLAG_EXCLUSIVE;
    __add_wait_queue_entry_tail(&x->wait, &wait);
    do {
        if (signal_pending_state(state, current)) {
            timeout = -ERESTARTSYS;
            break;
        }
        __set_current_state(state);
        spin_unlock_irq(&x->wait.lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&x->wait.lock);
    } while (!x->done && timeout);
    __remove_wait_queue(&x->wait, &wait);
    return timeout;
}

// Consumes one completion. Called with x->wait.lock held and x->done set.
void consume_locked(struct completion *x) {
    if (x->done != UINT_MAX)
        store_done(x, x->done - 1);
}

long wait_common(struct completion *x, long timeout, long state) {
    unsigned long flags;
    might_sleep();
    if (timeout > 0)
        spin_until([x] { return load_done(x) != 0; }, spin_budget_waiter_ns());
    spin_lock_irqsave(&x->wait.lock, flags);
    if (!x->done)
        timeout = wait_done_locked(x, timeout, state);
    if (x->done) {
        consume_locked(x);
        // Done, so report at least one jiffy even if the time ran out meanwhile.
        if (timeout <= 0)
            timeout = 1;
    }
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return timeout;
}

} // namespace

void wait_for_completion(struct completion *x) {
    wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(struct completion *x) {
    wait_for_completion(x);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout) {
    return (unsigned long)wait_common(x, (long)timeout, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout) {
    return wait_for_completion_timeout(x, timeout);
}

int wait_for_completion_interruptible(struct completion *x) {
    long t = wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout) {
    return wait_common(x, (long)timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(struct completion *x) {
    long t = wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
    return t == -ERESTARTSYS ? (int)t : 0;
}

bool try_wait_for_completion(struct completion *x) {
    unsigned long flags;
    bool ret = false;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (x->done) {
        consume_locked(x);
        ret = true;
    }
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

bool completion_done(struct completion *x) {
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    bool done = x->done != 0;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return done;
}
