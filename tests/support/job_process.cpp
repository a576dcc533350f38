// SPDX-License-Identifier: GPL-2.0
#include "support/job_process.h"

#include "platform/model/tasks.h"

// Runs posted closures one at a time on the main thread of one process, with lock_ guarding the
// queue and counters and wake_ signalling both ways. run() takes a ticket and waits until done_
// reaches it, so start() has to come first for anything to serve it.
void JobProcess::start(const char *name, struct task_struct *parent) {
    quit_ = false;
    task_ = platform_start_process(name, parent, [this] {
        std::unique_lock<std::mutex> lk(lock_);
        for (;;) {
            wake_.wait(lk, [this] { return quit_ || !jobs_.empty(); });
            // Empty here means quit_ is set; jobs queued before stop() still run.
            if (jobs_.empty())
                return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            job();
            lk.lock();
            done_++;
            wake_.notify_all();
        }
    });
}

void JobProcess::run(std::function<void()> fn) {
    std::unique_lock<std::mutex> lk(lock_);
    jobs_.push_back(std::move(fn));
    long ticket = ++posted_;
    wake_.notify_all();
    wake_.wait(lk, [&] { return done_ >= ticket; });
}

void JobProcess::stop() {
    if (!task_)
        return;
    {
        std::lock_guard<std::mutex> g(lock_);
        quit_ = true;
        wake_.notify_all();
    }
    platform_join_task(task_);
    task_ = nullptr;
}
