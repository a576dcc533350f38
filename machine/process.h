// SPDX-License-Identifier: GPL-2.0
// User processes and threads of the machine, for the programs that run on it
// (the backup tool, the change-tracking agent, writers). Each runs a
// function in a platform task; an exception thrown there is carried over to
// the host thread that joins it.
#pragma once

#include <exception>
#include <functional>
#include <string>

struct task_struct;

namespace machine {

// A process whose main thread runs fn; joined (and its exception rethrown)
// by join() or, silently, by the destructor.
class user_process {
  public:
    // parent nullptr: a child of init.
    user_process(const std::string &name, std::function<void()> fn,
                 struct task_struct *parent = nullptr);
    ~user_process();
    user_process(const user_process &) = delete;
    user_process &operator=(const user_process &) = delete;

    // Waits for the main thread; rethrows what fn threw.
    void join();
    bool joined() const { return task_ == nullptr; }

  private:
    std::exception_ptr error_; // before task_: the task may set it at once
    struct task_struct *task_;
};

// Another thread of the calling task's process (sharing its descriptors and
// signal handlers), joined like a user_process.
class user_thread {
  public:
    explicit user_thread(std::function<void()> fn);
    ~user_thread();
    user_thread(const user_thread &) = delete;
    user_thread &operator=(const user_thread &) = delete;

    void join();
    bool joined() const { return task_ == nullptr; }

  private:
    std::exception_ptr error_; // before task_: the task may set it at once
    struct task_struct *task_;
};

// Runs fn as a process and waits for it; rethrows what fn threw.
void run_user_process(const std::string &name, std::function<void()> fn,
                      struct task_struct *parent = nullptr);

} // namespace machine
