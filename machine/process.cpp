// SPDX-License-Identifier: GPL-2.0
#include "machine/process.h"

#include <utility>

#include "platform/model/tasks.h"
#include "platform/sched.h"

namespace machine {

namespace {

std::function<void()> catching(std::function<void()> fn, std::exception_ptr *error) {
    return [fn = std::move(fn), error] {
        try {
            fn();
        } catch (...) {
            *error = std::current_exception();
        }
    };
}

void join_task(struct task_struct *&task, std::exception_ptr &error) {
    if (!task)
        return;
    platform_join_task(task);
    task = nullptr;
    if (error)
        std::rethrow_exception(std::exchange(error, nullptr));
}

} // namespace

user_process::user_process(const std::string &name, std::function<void()> fn,
                           struct task_struct *parent)
    : task_(platform_start_process(name.c_str(), parent, catching(std::move(fn), &error_))) {}

user_process::~user_process() {
    if (task_)
        platform_join_task(task_);
}

void user_process::join() {
    join_task(task_, error_);
}

user_thread::user_thread(std::function<void()> fn)
    : task_(platform_start_thread(current, catching(std::move(fn), &error_))) {}

user_thread::~user_thread() {
    if (task_)
        platform_join_task(task_);
}

void user_thread::join() {
    join_task(task_, error_);
}

void run_user_process(const std::string &name, std::function<void()> fn,
                      struct task_struct *parent) {
    user_process p(name, std::move(fn), parent);
    p.join();
}

} // namespace machine
