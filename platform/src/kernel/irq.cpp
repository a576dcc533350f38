// SPDX-License-Identifier: GPL-2.0
// irq workers: kernel threads that run posted callbacks in interrupt context.
//
// A request's completion costs two hand-offs between threads, and on a
// virtual machine putting a thread to sleep and waking it costs several
// microseconds each way, even on one CPU. So an idle worker first spins on its
// queue for a short budget and only then sleeps; it is woken only when it
// sleeps (a post to a busy or spinning worker costs one lock), the wake-up
// comes after the lock is dropped (the woken thread does not run into a held
// lock), and a worker takes everything queued at once. A set of workers sized
// to the machine spreads the submitting threads over its workers, each thread
// keeping its worker: a thread moves between CPUs, and a worker that lost its
// submitter falls asleep and has to be woken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sched.h"
#include "platform/model/irq.h"
#include "platform/model/tasks.h"
#include "kernel/context_internal.h"
#include "kernel/spin_internal.h"

struct irq_worker {
    std::mutex lock;                  // guards the fields up to drainers
    std::condition_variable work;     // the worker sleeps on it for posts
    std::condition_variable idle;     // drainers sleep on it
    std::vector<irq_work_item> queue; // posted, not yet taken
    bool sleeping = false;            // the worker waits on work; the next post wakes it
    bool running = false;             // a batch is being run
    int drainers = 0;                 // threads waiting on idle
    // Read without the lock by the spinning worker. queued is raised by a
    // poster after it unlocked, and cleared under the lock.
    std::atomic<bool> queued{false}; // something was posted
    std::atomic<bool> stopping{false};
    struct task_struct *task = nullptr; // written before the worker can be posted to
};

struct irq_worker_set {
    std::string name;
    int count = 0; // slots
    std::unique_ptr<std::atomic<irq_worker *>[]> slots;
    std::mutex start_lock; // serialises starting a slot's worker
};

namespace {

// Marks the calling host thread as running in interrupt context.
void enter_irq_context() {
    context_this_thread().hardirq++;
}
void leave_irq_context() {
    context_this_thread().hardirq--;
}

void run_batch(std::vector<irq_work_item> &batch) {
    for (const irq_work_item &item : batch)
        item.fn(item.a, item.b, item.arg);
    batch.clear();
}

bool has_news(irq_worker *w) {
    return w->queued.load(std::memory_order_relaxed) || w->stopping.load(std::memory_order_relaxed);
}

// Waits for a post or the stop: spins for the budget, then sleeps. Called
// with w->lock held through lk. queued may be set a moment after the post it
// announces has been taken; such a stale flag only costs one more look.
void wait_for_work(irq_worker *w, std::unique_lock<std::mutex> &lk) {
    using clock = std::chrono::steady_clock;
    const long budget = spin_budget_worker_ns();
    const clock::time_point start = clock::now();
    while (w->queue.empty() && !w->stopping.load(std::memory_order_relaxed)) {
        long left = budget -
                    (long)std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start)
                        .count();
        if (left <= 0)
            break;
        w->queued.store(false, std::memory_order_relaxed);
        lk.unlock();
        spin_until([w] { return has_news(w); }, left);
        lk.lock();
    }
    while (w->queue.empty() && !w->stopping.load(std::memory_order_relaxed)) {
        w->sleeping = true;
        w->work.wait(lk);
    }
    w->sleeping = false;
}

void worker_loop(irq_worker *w) {
    enter_irq_context();
    std::vector<irq_work_item> batch; // swapped with the queue, so both keep their capacity
    std::unique_lock<std::mutex> lk(w->lock);
    for (;;) {
        wait_for_work(w, lk);
        if (w->queue.empty())
            break;
        batch.swap(w->queue);
        w->running = true;
        lk.unlock();
        run_batch(batch);
        lk.lock();
        w->running = false;
        if (w->drainers && w->queue.empty())
            w->idle.notify_all();
    }
    leave_irq_context();
}

void run_function(void *a, void *, unsigned long) {
    std::unique_ptr<std::function<void()>> fn((std::function<void()> *)a);
    (*fn)();
}

// Workers of a set sized to the machine: enough that a worker serves a few
// busy submitters, few enough that spinning workers leave most CPUs to them.
int default_workers() {
    int n = (spin_host_cpus() + 2) / 4;
    return n > 0 ? n : 1;
}

// The calling thread's number, given on its first post: spreads threads
// evenly over the workers of every set.
unsigned int thread_ordinal() {
    static std::atomic<unsigned int> next{0};
    static thread_local unsigned int ordinal = next.fetch_add(1, std::memory_order_relaxed);
    return ordinal;
}

irq_worker *start_slot(irq_worker_set *set, int slot) {
    std::lock_guard<std::mutex> g(set->start_lock);
    irq_worker *w = set->slots[slot].load(std::memory_order_acquire);
    if (w)
        return w;
    char name[32];
    snprintf(name, sizeof(name), "%s/%d", set->name.c_str(), slot);
    w = irq_worker_start(name);
    set->slots[slot].store(w, std::memory_order_release);
    return w;
}

} // namespace

struct irq_worker *irq_worker_start(const char *name) {
    irq_worker *w = new irq_worker();
    w->task = platform_start_kthread(name ? name : "irq", [w] { worker_loop(w); });
    return w;
}

void irq_worker_post_item(struct irq_worker *w, const struct irq_work_item &item) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(w->lock);
        w->queue.push_back(item);
        wake = w->sleeping;
        w->sleeping = false; // one wake-up is enough for all that follow
    }
    // Announced after unlocking, so that the spinning worker does not run
    // into the lock still held. The worker is only freed by irq_worker_stop,
    // after its posters are done.
    if (wake)
        w->work.notify_one();
    else
        w->queued.store(true, std::memory_order_relaxed);
}

void irq_worker_post(struct irq_worker *w, std::function<void()> fn) {
    irq_worker_post_item(w, {run_function, new std::function<void()>(std::move(fn)), nullptr, 0});
}

void irq_worker_drain(struct irq_worker *w) {
    std::unique_lock<std::mutex> lk(w->lock);
    w->drainers++;
    w->idle.wait(lk, [w] { return w->queue.empty() && !w->running; });
    w->drainers--;
}

void irq_worker_stop(struct irq_worker *w) {
    {
        std::lock_guard<std::mutex> g(w->lock);
        w->stopping.store(true, std::memory_order_relaxed);
    }
    w->work.notify_one();
    platform_join_task(w->task);
    delete w;
}

struct irq_worker_set *irq_worker_set_create(const char *name, int count) {
    irq_worker_set *set = new irq_worker_set();
    set->name = name ? name : "irq";
    set->count = count > 0 ? count : default_workers();
    set->slots = std::make_unique<std::atomic<irq_worker *>[]>((size_t)set->count);
    for (int i = 0; i < set->count; i++)
        set->slots[i].store(nullptr, std::memory_order_relaxed);
    return set;
}

void irq_worker_set_post(struct irq_worker_set *set, const struct irq_work_item &item) {
    int slot = (int)(thread_ordinal() % (unsigned int)set->count);
    irq_worker *w = set->slots[slot].load(std::memory_order_acquire);
    if (!w)
        w = start_slot(set, slot);
    irq_worker_post_item(w, item);
}

void irq_worker_set_drain(struct irq_worker_set *set) {
    for (int i = 0; i < set->count; i++)
        if (irq_worker *w = set->slots[i].load(std::memory_order_acquire))
            irq_worker_drain(w);
}

int irq_worker_set_started(struct irq_worker_set *set) {
    int n = 0;
    for (int i = 0; i < set->count; i++)
        n += set->slots[i].load(std::memory_order_acquire) != nullptr;
    return n;
}

void irq_worker_set_destroy(struct irq_worker_set *set) {
    for (int i = 0; i < set->count; i++)
        if (irq_worker *w = set->slots[i].load(std::memory_order_acquire))
            irq_worker_stop(w);
    delete set;
}

void platform_run_in_irq(std::function<void()> fn) {
    struct task_struct *t = platform_start_kthread("irq", [&fn] {
        enter_irq_context();
        fn();
        leave_irq_context();
    });
    platform_join_task(t);
}
