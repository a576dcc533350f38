// SPDX-License-Identifier: GPL-2.0
// Bounded waits for tests: a wait that never ends reads as a failure naming
// what never happened, not as a hang until the suite's time-out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/completion.h"
#include "platform/mutex.h"

// Far beyond what any wait of the suite takes, also under the sanitizers, and
// well inside the time-out of one test.
inline constexpr std::chrono::seconds WAIT_BOUND{60};

// Polls done() until it holds or WAIT_BOUND has passed, giving the processor
// up between polls (briefly sleeping once the wait is long). True when it
// held; otherwise a test failure "never happened: <what>" and false.
template <class Done> bool wait_for(Done done, const std::string &what) {
    auto deadline = std::chrono::steady_clock::now() + WAIT_BOUND;
    for (unsigned long polls = 0; !done(); polls++) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "never happened: " << what;
            return false;
        }
        if (polls < 10000)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// How many tasks wait for a mutex, looked at under its lock.
inline int mutex_waiters(struct mutex *m) {
    unsigned long flags;
    int n = 0;
    struct list_head *pos;

    spin_lock_irqsave(&m->sem.lock, flags);
    list_for_each(pos, &m->sem.wait_list) n++;
    spin_unlock_irqrestore(&m->sem.lock, flags);
    return n;
}

// wait_for_completion with the bound: true when x completed (and the
// completion is consumed), else a failure naming what.
inline bool wait_for_completion_bounded(struct completion *x, const std::string &what) {
    if (!wait_for([x] { return completion_done(x); }, what))
        return false;
    wait_for_completion(x);
    return true;
}
