// SPDX-License-Identifier: GPL-2.0
// Writers wait for room in a session's queue once it holds VSK_QUEUE_BOUND
// requests, and go on when the thread made room or the session ended.
#include <gtest/gtest.h>

#include <atomic>

#include "support/loaded_module.h"
#include "support/test_session.h"

#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/model/clock.h"
#include "platform/model/tasks.h"
#include "platform/time.h"
#include "platform/wait.h"

namespace {

class queue_bound : public LoadedModuleTest {
  protected:
    void SetUp() override {
        LoadedModuleTest::SetUp();
        platform_set_clock_speed(100);
        cs_ = make_test_session(4096, 3, true, false);
        t_ = cs_->io_threads->threads[0];
    }
    void TearDown() override {
        free_test_session(cs_);
        LoadedModuleTest::TearDown();
    }

    // Runs io_thread_wait_for_room in a writer process; its result lands in result_.
    struct task_struct *writer() {
        result_ = -1;
        return platform_start_process("writer", nullptr,
                                      [this] { result_ = io_thread_wait_for_room(cs_); });
    }

    struct cow_session *cs_;
    struct io_thread *t_;
    std::atomic<int> result_{-1};
};

} // namespace

TEST_F(queue_bound, no_wait_below_the_bound_or_before_a_thread_attached) {
    atomic_set(&t_->bio_list_count, VSK_QUEUE_BOUND * 4); // nobody serves it yet
    EXPECT_EQ(io_thread_wait_for_room(cs_), 1);
    atomic_set(&t_->attached, 1);
    atomic_set(&t_->bio_list_count, VSK_QUEUE_BOUND - 1);
    EXPECT_EQ(io_thread_wait_for_room(cs_), 1);
    atomic_set(&t_->bio_list_count, 0);
}

TEST_F(queue_bound, full_queue_waits_until_the_thread_makes_room) {
    atomic_set(&t_->attached, 1);
    atomic_set(&t_->bio_list_count, VSK_QUEUE_BOUND);
    struct task_struct *w = writer();
    msleep(500); // model time: the writer has looked several times
    EXPECT_EQ(result_.load(), -1) << "went on while the queue was full";
    atomic_set(&t_->bio_list_count, VSK_QUEUE_ROOM - 1);
    wake_up_all(&t_->queue_wait);
    platform_join_task(w);
    EXPECT_EQ(result_.load(), 1);
    atomic_set(&t_->bio_list_count, 0);
}

// Invalidation and stop do not wake queue_wait; the writer finds out anyway.
TEST_F(queue_bound, full_queue_of_a_failed_or_stopping_session_ends_the_wait) {
    for (int stop : {0, 1}) {
        free_test_session(cs_);
        cs_ = make_test_session(4096, 3, true, false);
        t_ = cs_->io_threads->threads[0];
        atomic_set(&t_->attached, 1);
        atomic_set(&t_->bio_list_count, VSK_QUEUE_BOUND + 5);
        struct task_struct *w = writer();
        msleep(300);
        EXPECT_EQ(result_.load(), -1);
        if (stop)
            atomic_set(&cs_->io_threads->stop_threads, 1);
        else
            invalidate_session(cs_, "FILE IO ERROR");
        platform_join_task(w);
        EXPECT_EQ(result_.load(), 0) << (stop ? "stopping" : "failed");
        atomic_set(&t_->bio_list_count, 0);
    }
}

// The journal, writeback workers and memory reclaim are what the IO thread's
// writes to a backing file may wait for: such a writer never waits for room,
// the queue goes over its bound instead. A user writer in the same queue
// waits (above).
TEST_F(queue_bound, writers_the_io_thread_may_wait_for_never_wait) {
    atomic_set(&t_->attached, 1);
    atomic_set(&t_->bio_list_count, VSK_QUEUE_BOUND * 2);
    struct {
        const char *what;
        unsigned int flags; // set on a user writer; 0: a kernel thread
    } cases[] = {
        {"kernel thread", 0},
        {"memory reclaim", PF_MEMALLOC},
        {"no-fs scope (a journal handle held)", PF_MEMALLOC_NOFS},
        {"no-io scope", PF_MEMALLOC_NOIO},
    };
    for (const auto &k : cases) {
        result_ = -1;
        auto run = [this, &k] {
            current->flags |= k.flags;
            result_ = io_thread_wait_for_room(cs_);
            current->flags &= ~k.flags;
        };
        struct task_struct *w = k.flags ? platform_start_process("writer", nullptr, run)
                                        : platform_start_kthread("jbd2/sda1-8", run);
        for (int i = 0; i < 100 && result_.load() == -1; i++)
            msleep(10); // model time
        EXPECT_EQ(result_.load(), 1) << k.what << " waited for room";
        // Ends the wait of a writer that did wait, so that the join returns.
        atomic_set(&cs_->io_threads->stop_threads, 1);
        platform_join_task(w);
        atomic_set(&cs_->io_threads->stop_threads, 0);
    }
    atomic_set(&t_->bio_list_count, 0);
}
