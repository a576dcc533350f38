// SPDX-License-Identifier: GPL-2.0
#include "platform/wait.h"
#include "platform/atomic.h"

// Wait queues: a waiter links its entry into the head's list and sets its task state, and a waker
// walks the list calling each entry's function, which wakes the task. The head's lock guards the
// list on both sides. A waiter prepares, tests its condition, sleeps, and prepares again on each
// round until finish_wait takes it off the queue.
int default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags, void *key) {
    (void)flags;
    (void)key;
    return wake_up_state((struct task_struct *)wq_entry->private_data, mode);
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags,
                             void *key) {
    int ret = default_wake_function(wq_entry, mode, flags, key);
    // Unlinked only when the task was really woken; otherwise the entry stays queued for a later
    // wake-up. The caller holds the head's lock, as __wake_up does.
    if (ret)
        list_del_init(&wq_entry->entry);
    return ret;
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags) {
    wq_entry->flags = (unsigned int)flags;
    wq_entry->private_data = current;
    wq_entry->func = autoremove_wake_function;
    // An entry linked to itself means "not queued", which is what queue_once_locked tests.
    INIT_LIST_HEAD(&wq_entry->entry);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) {
    unsigned long flags;
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    // Adds without testing for a queued entry, so the entry must not be on a list already.
    list_add(&wq_entry->entry, &wq_head->head);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) {
    unsigned long flags;
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    list_add_tail(&wq_entry->entry, &wq_head->head);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) {
    unsigned long flags;
    spin_lock_irqsave(&wq_head->lock, flags);
    list_del_init(&wq_entry->entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

namespace {

// Non-exclusive waiters go to the front, exclusive ones to the back, so a
// wake-up reaches every non-exclusive waiter before it counts exclusive ones.
void queue_once_locked(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) {
    // An entry still queued from the last round keeps its place; linking it twice would corrupt
    // the list.
    if (!list_empty(&wq_entry->entry))
        return;
    if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
        list_add_tail(&wq_entry->entry, &wq_head->head);
    else
        list_add(&wq_entry->entry, &wq_head->head);
}

void prepare_to_wait_as(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                        int state, bool exclusive) {
    unsigned long flags;
    if (exclusive)
        wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    else
        wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    queue_once_locked(wq_head, wq_entry);
    // Set before the caller tests its condition: a waker that changes the condition after that
    // test finds the entry queued and makes the task runnable again, so the wake-up is not lost.
    set_current_state(state);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

} // namespace

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                     int state) {
    prepare_to_wait_as(wq_head, wq_entry, state, false);
}

void prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                               int state) {
    prepare_to_wait_as(wq_head, wq_entry, state, true);
}

long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                           int state) {
    unsigned long flags;
    long ret = 0;
    spin_lock_irqsave(&wq_head->lock, flags);
    if (signal_pending_state(state, current)) {
        // Leave the queue, so a wake-up meant for a waiter is not spent on us.
        list_del_init(&wq_entry->entry);
        ret = -ERESTARTSYS;
    } else {
        // The entry's exclusive flag is used as it stands, so the flags given to init_wait_entry
        // decide its end of the queue.
        queue_once_locked(wq_head, wq_entry);
        set_current_state(state);
    }
    spin_unlock_irqrestore(&wq_head->lock, flags);
    return ret;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) {
    unsigned long flags;
    __set_current_state(TASK_RUNNING);
    // Taken even when a wake-up already unlinked the entry: it waits out a waker still walking the
    // list, so an on-stack entry may go away afterwards. Unlinking a self-linked entry again is
    // harmless.
    spin_lock_irqsave(&wq_head->lock, flags);
    list_del_init(&wq_entry->entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr) {
    struct wait_queue_entry *curr, *next;
    list_for_each_entry_safe(curr, next, &wq_head->head, entry) {
        // Read first because the function may unlink the entry; the safe iterator holds the next
        // one for the same reason.
        unsigned int wq_flags = curr->flags;
        int woke = curr->func(curr, mode, 0, nullptr);
        // With nr 1 and a queue of two non-exclusive and three exclusive waiters, the first three
        // are woken and the walk stops. An nr of 0 never counts down, so the walk reaches the
        // whole queue.
        if (woke && (wq_flags & WQ_FLAG_EXCLUSIVE) && nr > 0 && --nr == 0)
            break;
    }
}

void __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key) {
    unsigned long flags;
    (void)key;
    spin_lock_irqsave(&wq_head->lock, flags);
    __wake_up_locked(wq_head, mode, nr);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool waitqueue_active(struct wait_queue_head *wq_head) {
    return __atomic_load_n(&wq_head->head.next, __ATOMIC_SEQ_CST) != &wq_head->head;
}

bool wq_has_sleeper(struct wait_queue_head *wq_head) {
    // Orders the caller's store to the condition before the read of the list; without it, the
    // waker could see an empty queue while the waiter still saw the old condition.
    smp_mb();
    return waitqueue_active(wq_head);
}
