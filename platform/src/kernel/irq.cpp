#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/sched.h"
#include "platform/model/irq.h"
#include "platform/model/tasks.h"
#include "kernel/context_internal.h"

struct irq_worker {
    std::mutex lock; // guards queue, running, stopping
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool running = false; // a callback is being run
    bool stopping = false;
    struct task_struct *task = nullptr;
};

namespace {

// Marks the calling host thread as running in interrupt context.
void enter_irq_context() {
    context_this_thread().hardirq++;
}
void leave_irq_context() {
    context_this_thread().hardirq--;
}

void worker_loop(irq_worker *w) {
    enter_irq_context();
    std::unique_lock<std::mutex> lk(w->lock);
    for (;;) {
        w->cv.wait(lk, [w] { return !w->queue.empty() || w->stopping; });
        if (w->queue.empty())
            break;
        std::function<void()> fn = std::move(w->queue.front());
        w->queue.pop_front();
        w->running = true;
        lk.unlock();
        fn();
        lk.lock();
        w->running = false;
        w->cv.notify_all();
    }
    leave_irq_context();
}

} // namespace

struct irq_worker *irq_worker_start(const char *name) {
    irq_worker *w = new irq_worker();
    w->task = platform_start_kthread(name ? name : "irq", [w] { worker_loop(w); });
    return w;
}

void irq_worker_post(struct irq_worker *w, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(w->lock);
    w->queue.push_back(std::move(fn));
    w->cv.notify_all();
}

void irq_worker_drain(struct irq_worker *w) {
    std::unique_lock<std::mutex> lk(w->lock);
    w->cv.wait(lk, [w] { return w->queue.empty() && !w->running; });
}

void irq_worker_stop(struct irq_worker *w) {
    {
        std::lock_guard<std::mutex> g(w->lock);
        w->stopping = true;
        w->cv.notify_all();
    }
    platform_join_task(w->task);
    delete w;
}

void platform_run_in_irq(std::function<void()> fn) {
    struct task_struct *t = platform_start_kthread("irq", [&fn] {
        enter_irq_context();
        fn();
        leave_irq_context();
    });
    platform_join_task(t);
}
