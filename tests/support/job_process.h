// SPDX-License-Identifier: GPL-2.0
// A process of the model whose main thread runs jobs handed to it from the
// test, one at a time: code that must run "as" one process (the backup tool
// that starts a snapshot, say).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/sched.h"

// A process whose main thread runs the jobs handed to it, one at a time.
class JobProcess {
  public:
    void start(const char *name, struct task_struct *parent);
    void run(std::function<void()> fn); // runs fn in the process and waits for it
    void stop();                        // ends the main thread and joins it
    struct task_struct *task() const {
        return task_;
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool quit_ = false;
    long done_ = 0;
    long posted_ = 0;
    struct task_struct *task_ = nullptr;
};
