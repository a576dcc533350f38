// SPDX-License-Identifier: GPL-2.0
// The shared worker: one kernel thread that runs queued work items in order.
#include "platform/workqueue.h"

#include <condition_variable>
#include <mutex>

#include "platform/model/tasks.h"
#include "platform/context.h"
#include "platform/sched.h"

namespace {

// Runs queued work items one at a time on a single thread that the first schedule_work starts.
// schedule_work appends an item and wakes worker_loop, which unlinks it, clears its pending flag
// and calls its function with the lock dropped. flush_work and cancel_work_sync sleep on idle
// until the item they name no longer holds them up.
struct worker {
    std::mutex lock; // guards queue, running and started
    std::condition_variable work, idle;
    struct list_head queue = LIST_HEAD_INIT(queue);
    struct work_struct *running = nullptr;
    bool started = false;
};

// Never destroyed: its thread waits on it until the process ends.
worker &shared() {
    static worker *w = new worker;
    return *w;
}

void worker_loop() {
    worker &w = shared();
    std::unique_lock<std::mutex> lk(w.lock);
    for (;;) {
        w.work.wait(lk, [&w] { return !list_empty(&w.queue); });
        struct work_struct *item = list_first_entry(&w.queue, struct work_struct, entry);
        list_del_init(&item->entry);
        // Cleared before the function runs, so an item can be queued again while running. running
        // is set under the same hold of the lock, so busy sees no gap between the two states.
        atomic_set(&item->pending, 0);
        w.running = item;
        lk.unlock();
        item->func(item);
        lk.lock();
        w.running = nullptr;
        // Waiters for different items share idle, so all must wake and recheck their own.
        w.idle.notify_all();
    }
}

bool busy(worker &w, struct work_struct *work) {
    // Call with w.lock held.
    return atomic_read(&work->pending) || w.running == work;
}

} // namespace

void INIT_WORK(struct work_struct *work, work_func_t func) {
    atomic_set(&work->pending, 0);
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}

bool schedule_work(struct work_struct *work) {
    worker &w = shared();
    bool start;
    {
        std::lock_guard<std::mutex> g(w.lock);
        if (atomic_read(&work->pending))
            return false;
        atomic_set(&work->pending, 1);
        list_add_tail(&work->entry, &w.queue);
        start = !w.started;
        w.started = true;
    }
    // Never joined: the kernel's worker, it lives as long as the model.
    if (start)
        platform_start_kthread("kworker/0:1", worker_loop);
    w.work.notify_one();
    return true;
}

bool flush_work(struct work_struct *work) {
    worker &w = shared();
    might_sleep();
    std::unique_lock<std::mutex> lk(w.lock);
    bool waited = busy(w, work);
    // An item requeued meanwhile prolongs the wait, because busy also counts pending.
    w.idle.wait(lk, [&] { return !busy(w, work); });
    return waited;
}

bool cancel_work_sync(struct work_struct *work) {
    worker &w = shared();
    might_sleep();
    std::unique_lock<std::mutex> lk(w.lock);
    bool pending = atomic_read(&work->pending);
    if (pending) {
        list_del_init(&work->entry);
        atomic_set(&work->pending, 0);
    }
    w.idle.wait(lk, [&] { return w.running != work; });
    return pending;
}
