// SPDX-License-Identifier: GPL-2.0
// Execution context, locks, wait queues, completions, work items and red-black trees.
// Each initialiser runs the kernel's own (with its lock class, where it has
// one); the rest are the kernel's exported functions or its inline ones.
#include <linux/completion.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/mutex.h>
#include <linux/preempt.h>
#include <linux/rbtree.h>
#include <linux/rwsem.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/workqueue.h>

#include "glue.h"

// Turns the kernel's locking, waiting and tree primitives, several of them macros, into linkable
// functions working on storage the caller owns. A lock, wait queue or completion must be
// initialised before its first use, and an acquire needs the release of the same flavour, since
// the variants differ in what they do to interrupts and bottom halves. A waiter queues itself and
// sets its state, tests its condition, then sleeps; the waker makes the condition true before the
// wake-up call. Completions pack that pattern into a counter. The tree calls take no lock, so
// callers serialise changes themselves.
void kg_might_sleep(void) {
    might_sleep();
}

// The kernel's value is a mask of count bits, reduced here to 0 or 1. It is also set while bottom
// halves are disabled, as under kg_spin_lock_bh.
int kg_in_interrupt(void) {
    return in_interrupt() != 0;
}

// A 0 does not prove that sleeping is allowed: without preemption counting, a held spinlock does
// not show here.
int kg_in_atomic(void) {
    return in_atomic() != 0;
}

int kg_irqs_disabled(void) {
    return irqs_disabled() != 0;
}

void kg_preempt_disable(void) {
    preempt_disable();
}

void kg_preempt_enable(void) {
    preempt_enable();
}

unsigned long kg_local_irq_save(void) {
    unsigned long flags;

    // The macro assigns to flags by name, so the saved state has to leave as a return value.
    // Handing it to kg_local_irq_restore lets sections nest, since an inner restore leaves
    // interrupts off if they were off before.
    local_irq_save(flags);
    return flags;
}

void kg_local_irq_restore(unsigned long flags) {
    local_irq_restore(flags);
}

void kg_local_irq_disable(void) {
    local_irq_disable();
}

// Enables unconditionally, even if an outer section had interrupts off.
void kg_local_irq_enable(void) {
    local_irq_enable();
}

// The keyed initialisers: the C++ side passes a key of its call site's own
// (platform/lockdep.h), which is what the kernel's macros do.
void kg_spin_lock_init_key(spinlock_t *lock, const char *name, struct lock_class_key *key) {
#ifdef CONFIG_DEBUG_SPINLOCK
    // spinlock_check yields the raw lock inside. LD_WAIT_CONFIG tells lockdep that this lock may
    // become a sleeping one under PREEMPT_RT.
    __raw_spin_lock_init(spinlock_check(lock), name, key, LD_WAIT_CONFIG);
#else
    (void)name;
    (void)key;
    // Without spinlock debugging this path has no use for the name and key, so they are dropped.
    spin_lock_init(lock);
#endif
}

void kg_spin_lock(spinlock_t *lock) {
    spin_lock(lock);
}

void kg_spin_unlock(spinlock_t *lock) {
    spin_unlock(lock);
}

// Nonzero means the lock was taken, the opposite of kg_down_trylock.
int kg_spin_trylock(spinlock_t *lock) {
    return spin_trylock(lock);
}

void kg_spin_lock_irq(spinlock_t *lock) {
    spin_lock_irq(lock);
}

// Turns interrupts on whatever their earlier state; where they may already be off, use the irqsave
// pair.
void kg_spin_unlock_irq(spinlock_t *lock) {
    spin_unlock_irq(lock);
}

unsigned long kg_spin_lock_irqsave(spinlock_t *lock) {
    unsigned long flags;

    spin_lock_irqsave(lock, flags);
    return flags;
}

void kg_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
    spin_unlock_irqrestore(lock, flags);
}

void kg_spin_lock_bh(spinlock_t *lock) {
    spin_lock_bh(lock);
}

void kg_spin_unlock_bh(spinlock_t *lock) {
    spin_unlock_bh(lock);
}

int kg_spin_is_locked(spinlock_t *lock) {
    return spin_is_locked(lock);
}

// val is how many downs succeed before one has to wait: 1 admits a single holder.
void kg_sema_init(struct semaphore *sem, int val) {
    sema_init(sem, val);
}

void kg_down(struct semaphore *sem) {
    down(sem);
}

// 0 means acquired; -EINTR means a signal ended the wait and the semaphore is not held, so no
// kg_up may follow.
int kg_down_interruptible(struct semaphore *sem) {
    return down_interruptible(sem);
}

int kg_down_killable(struct semaphore *sem) {
    return down_killable(sem);
}

// Returns 0 when acquired and 1 when not, and never sleeps.
int kg_down_trylock(struct semaphore *sem) {
    return down_trylock(sem);
}

// Gives -ETIME when the jiffies run out.
int kg_down_timeout(struct semaphore *sem, long jiffies_timeout) {
    return down_timeout(sem, jiffies_timeout);
}

void kg_up(struct semaphore *sem) {
    up(sem);
}

void kg_mutex_init_key(struct mutex *lock, const char *name, struct lock_class_key *key) {
    __mutex_init(lock, name, key);
}

void kg_mutex_lock(struct mutex *lock) {
    mutex_lock(lock);
}

// The result must be checked: on -EINTR the mutex is not held and must not be unlocked.
int kg_mutex_lock_interruptible(struct mutex *lock) {
    return mutex_lock_interruptible(lock);
}

int kg_mutex_trylock(struct mutex *lock) {
    return mutex_trylock(lock);
}

void kg_mutex_unlock(struct mutex *lock) {
    mutex_unlock(lock);
}

int kg_mutex_is_locked(struct mutex *lock) {
    return mutex_is_locked(lock);
}

void kg_init_rwsem_key(struct rw_semaphore *sem, const char *name, struct lock_class_key *key) {
    __init_rwsem(sem, name, key);
}

void kg_down_read(struct rw_semaphore *sem) {
    down_read(sem);
}

int kg_down_read_interruptible(struct rw_semaphore *sem) {
    return down_read_interruptible(sem);
}

int kg_down_read_trylock(struct rw_semaphore *sem) {
    return down_read_trylock(sem);
}

void kg_up_read(struct rw_semaphore *sem) {
    up_read(sem);
}

void kg_down_write(struct rw_semaphore *sem) {
    down_write(sem);
}

int kg_down_write_killable(struct rw_semaphore *sem) {
    return down_write_killable(sem);
}

int kg_down_write_trylock(struct rw_semaphore *sem) {
    return down_write_trylock(sem);
}

void kg_up_write(struct rw_semaphore *sem) {
    up_write(sem);
}

// Goes from writer to reader with no gap in which another writer could enter. The hold then ends
// with kg_up_read, not kg_up_write.
void kg_downgrade_write(struct rw_semaphore *sem) {
    downgrade_write(sem);
}

int kg_rwsem_is_locked(struct rw_semaphore *sem) {
    return rwsem_is_locked(sem);
}

void kg_init_waitqueue_head_key(struct wait_queue_head *wq_head, const char *name,
                                struct lock_class_key *key) {
    __init_waitqueue_head(wq_head, name, key);
}

int kg_default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags,
                             void *key) {
    return default_wake_function(wq_entry, mode, flags, key);
}

// Unlinks the entry only if the wake-up succeeded, so a task that was not woken stays queued for a
// later one.
int kg_autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags,
                                void *key) {
    return autoremove_wake_function(wq_entry, mode, flags, key);
}

// Binds the entry to the calling task with the autoremove wake function, so it must run in the
// task that will sleep.
void kg_init_wait_entry(struct wait_queue_entry *wq_entry, int flags) {
    init_wait_entry(wq_entry, flags);
}

void kg_add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) {
    add_wait_queue(wq_head, wq_entry);
}

// Queues at the tail, marked exclusive, while kg_add_wait_queue puts its entry at the head; a
// wake-up thus reaches the non-exclusive waiters first.
void kg_add_wait_queue_exclusive(struct wait_queue_head *wq_head,
                                 struct wait_queue_entry *wq_entry) {
    add_wait_queue_exclusive(wq_head, wq_entry);
}

void kg_remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) {
    remove_wait_queue(wq_head, wq_entry);
}

// The caller must already hold the queue's own lock; kg_wake_up takes it itself.
void kg_wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr) {
    __wake_up_locked(wq_head, mode, nr);
}

// Sets the task state after queueing, so the condition must be tested after this call: a wake-up
// arriving in between then makes the task runnable again and is not lost.
void kg_prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                        int state) {
    prepare_to_wait(wq_head, wq_entry, state);
}

void kg_prepare_to_wait_exclusive(struct wait_queue_head *wq_head,
                                  struct wait_queue_entry *wq_entry, int state) {
    prepare_to_wait_exclusive(wq_head, wq_entry, state);
}

// With a signal pending for the given state it returns -ERESTARTSYS and takes the entry off the
// queue; otherwise 0.
long kg_prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                              int state) {
    return prepare_to_wait_event(wq_head, wq_entry, state);
}

// Sets the task running again and unlinks the entry if it is still queued. Needed on leaving the
// wait loop, before an entry on the stack goes away.
void kg_finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) {
    finish_wait(wq_head, wq_entry);
}

// nr limits exclusive waiters only, and 0 means no limit: with three ordinary waiters queued ahead
// of two exclusive ones, nr = 1 wakes four.
void kg_wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key) {
    __wake_up(wq_head, mode, nr, key);
}

// Has no memory barrier, so without one after setting the condition a waker can miss a new
// sleeper; kg_wq_has_sleeper includes it.
int kg_waitqueue_active(struct wait_queue_head *wq_head) {
    return waitqueue_active(wq_head);
}

int kg_wq_has_sleeper(struct wait_queue_head *wq_head) {
    return wq_has_sleeper(wq_head);
}

// One lock class for every work item of the module: it has one.
void kg_init_work(struct work_struct *work, void (*func)(struct work_struct *work)) {
    INIT_WORK(work, func);
}

int kg_schedule_work(struct work_struct *work) {
    return schedule_work(work);
}

int kg_flush_work(struct work_struct *work) {
    return flush_work(work);
}

int kg_cancel_work_sync(struct work_struct *work) {
    return cancel_work_sync(work);
}

void kg_init_completion(struct completion *x) {
    init_completion(x);
}

// Resets only the count, so no waiter or completer of the previous round may still be active.
void kg_reinit_completion(struct completion *x) {
    reinit_completion(x);
}

void kg_complete(struct completion *x) {
    complete(x);
}

// Lets current and later waiters through until kg_reinit_completion, whereas kg_complete releases
// one.
void kg_complete_all(struct completion *x) {
    complete_all(x);
}

void kg_wait_for_completion(struct completion *x) {
    wait_for_completion(x);
}

void kg_wait_for_completion_io(struct completion *x) {
    wait_for_completion_io(x);
}

// 0 means timed out; otherwise the jiffies left, at least 1.
unsigned long kg_wait_for_completion_timeout(struct completion *x, unsigned long timeout) {
    return wait_for_completion_timeout(x, timeout);
}

unsigned long kg_wait_for_completion_io_timeout(struct completion *x, unsigned long timeout) {
    return wait_for_completion_io_timeout(x, timeout);
}

int kg_wait_for_completion_interruptible(struct completion *x) {
    return wait_for_completion_interruptible(x);
}

// Three outcomes: negative if interrupted, 0 on timeout, positive when completed.
long kg_wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout) {
    return wait_for_completion_interruptible_timeout(x, timeout);
}

int kg_wait_for_completion_killable(struct completion *x) {
    return wait_for_completion_killable(x);
}

// Uses up one completion if there is one, without sleeping; kg_completion_done only looks.
int kg_try_wait_for_completion(struct completion *x) {
    return try_wait_for_completion(x);
}

int kg_completion_done(struct completion *x) {
    return completion_done(x);
}

// Only rebalances: the node must already be linked at its sorted place.
void kg_rb_insert_color(struct rb_node *node, struct rb_root *root) {
    rb_insert_color(node, root);
}

void kg_rb_erase(struct rb_node *node, struct rb_root *root) {
    rb_erase(node, root);
}

// Swaps in place without comparing or rebalancing, so the replacement must sort exactly where the
// victim did.
void kg_rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root) {
    rb_replace_node(victim, replacement, root);
}

struct rb_node *kg_rb_first(const struct rb_root *root) {
    return rb_first(root);
}

struct rb_node *kg_rb_last(const struct rb_root *root) {
    return rb_last(root);
}

// Gives NULL after the last node. When erasing during a walk, fetch the next node first.
struct rb_node *kg_rb_next(const struct rb_node *node) {
    return rb_next(node);
}

struct rb_node *kg_rb_prev(const struct rb_node *node) {
    return rb_prev(node);
}
