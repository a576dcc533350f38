// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/wait_for.h"
#include "support/loaded_module.h"

#include "driver/common/globals.h"
#include "driver/intercept/cow_threads.h"
#include "platform/model/memory.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/spinlock.h"

namespace {

// Exercises a registry of threads whose add, test and remove calls take no argument and act on the
// calling thread. The test bodies therefore run inside platform tasks, and results come back
// through atomics or are checked in the task itself. Two helpers count entries by walking
// cow_pids_list under cow_thread_lock, one for a single pid and one for the whole list. Each test
// ends by expecting an empty list, so a registration left behind shows up as a failure.
class CowThreadsTest : public LoadedModuleTest {
  protected:
    // Entries of pid in the registry.
    static int entries(pid_t pid) {
        struct cow_pid *entry;
        unsigned long flags;
        int n = 0;
        // Other tasks may be adding or removing entries, so the list can only be walked with the
        // lock held.
        spin_lock_irqsave(&cow_thread_lock, flags);
        // Adds 1 per match instead of stopping at the first, so a duplicate registration would
        // show as 2.
        list_for_each_entry(entry, &cow_pids_list, link) n += entry->pid == pid;
        spin_unlock_irqrestore(&cow_thread_lock, flags);
        return n;
    }
    static int total() {
        struct list_head *pos;
        unsigned long flags;
        int n = 0;
        spin_lock_irqsave(&cow_thread_lock, flags);
        list_for_each(pos, &cow_pids_list) n++;
        spin_unlock_irqrestore(&cow_thread_lock, flags);
        return n;
    }
};

class cow_threads_register : public CowThreadsTest {};

TEST_F(cow_threads_register, is_cow_thread_empty_list) {
    platform_run_process("tool", nullptr, [] { EXPECT_EQ(is_cow_thread(), 0); });
    EXPECT_EQ(total(), 0);
}

TEST_F(cow_threads_register, add_cow_thread_twice_one_entry) {
    platform_run_process("tool", nullptr, [&] {
        EXPECT_EQ(add_cow_thread(), 0);
        // Repeating the add reports success as well but leaves a single entry, which is why one
        // remove below is enough to unregister.
        EXPECT_EQ(add_cow_thread(), 0);
        EXPECT_EQ(entries(current->pid), 1);
        EXPECT_EQ(is_cow_thread(), 1);
        remove_cow_thread();
        EXPECT_EQ(entries(current->pid), 0);
        EXPECT_EQ(is_cow_thread(), 0);
    });
    EXPECT_EQ(total(), 0);
}

TEST_F(cow_threads_register, add_cow_thread_alloc_failure_changes_nothing) {
    platform_run_process("tool", nullptr, [&] {
        // With kmalloc failing, the add reports 1 and the thread stays unregistered, so a caller
        // has to check the result.
        memory_fail_kind("kmalloc");
        EXPECT_EQ(add_cow_thread(), 1);
        memory_fail_clear();
        EXPECT_EQ(is_cow_thread(), 0);
    });
    EXPECT_EQ(total(), 0);
}

// The registry is per thread: the rest of the backup tool writes like anyone,
// whichever of its threads serves as the IO thread.
TEST_F(cow_threads_register, is_cow_thread_second_thread_of_same_process) {
    // -1 is neither answer of is_cow_thread, so a body that never ran fails the checks at the end.
    std::atomic<int> other_thread{-1}, leader_while_other{-1}, after_remove{-1};
    platform_run_process("tool", nullptr, [&] {
        ASSERT_EQ(add_cow_thread(), 0);
        struct task_struct *t = platform_start_thread(current, [&] {
            other_thread = is_cow_thread();
            remove_cow_thread(); // never registered: removes nothing
        });
        // The other thread's remove has finished once the join returns, so after_remove shows
        // whether it took the leader's entry.
        platform_join_task(t);
        after_remove = is_cow_thread();
        remove_cow_thread();

        // Handshake: 1 means the other thread is registered, 2 that the leader has looked. Without
        // it the other thread could be gone before the leader asks, and a 0 would prove nothing.
        std::atomic<int> stage{0};
        t = platform_start_thread(current, [&] {
            EXPECT_EQ(add_cow_thread(), 0);
            stage = 1;
            wait_for([&] { return stage.load() == 2; }, "the leader looked at the registry");
            EXPECT_EQ(is_cow_thread(), 1);
            remove_cow_thread();
        });
        wait_for([&] { return stage.load() == 1; }, "the other thread registered");
        leader_while_other = is_cow_thread();
        stage = 2;
        platform_join_task(t);
    });
    EXPECT_EQ(other_thread.load(), 0);
    EXPECT_EQ(after_remove.load(), 1);
    EXPECT_EQ(leader_while_other.load(), 0);
    EXPECT_EQ(total(), 0);
}

TEST_F(cow_threads_register, remove_cow_thread_leaves_other_threads) {
    std::atomic<pid_t> first_pid{0};
    std::atomic<int> stage{0};
    struct task_struct *first = platform_start_process("io1", nullptr, [&] {
        ASSERT_EQ(add_cow_thread(), 0);
        // Stored before stage becomes 1, so whoever has seen stage 1 can read a valid pid.
        first_pid = current->pid;
        stage = 1;
        wait_for([&] { return stage.load() == 2; }, "the second thread came and went");
        EXPECT_EQ(is_cow_thread(), 1);
        remove_cow_thread();
    });
    wait_for([&] { return stage.load() == 1; }, "the first thread registered");
    platform_run_process("io2", nullptr, [&] {
        ASSERT_EQ(add_cow_thread(), 0);
        EXPECT_EQ(total(), 2);
        remove_cow_thread();
        EXPECT_EQ(is_cow_thread(), 0);
    });
    // The list went from two entries to one, and the one left belongs to the first thread, which
    // is still waiting for stage 2.
    EXPECT_EQ(entries(first_pid.load()), 1);
    EXPECT_EQ(total(), 1);
    stage = 2;
    platform_join_task(first);
    EXPECT_EQ(total(), 0);
}

// Registrations and removals race with the test that every intercepted
// write makes; each thread only ever sees itself.
TEST_F(cow_threads_register, is_cow_thread_parallel_registration) {
    // 8 tasks of 200 rounds give 1600 add and remove pairs competing for the same list.
    constexpr int kThreads = 8, kRounds = 200;
    std::atomic<int> bad{0};
    std::vector<struct task_struct *> tasks;
    for (int i = 0; i < kThreads; i++) {
        tasks.push_back(platform_start_process("io", nullptr, [&] {
            for (int r = 0; r < kRounds; r++) {
                // A failed add skips the lookup, so this check adds at most 1 to bad, and a whole
                // round at most 2.
                if (add_cow_thread() != 0 || is_cow_thread() != 1)
                    bad++;
                remove_cow_thread();
                if (is_cow_thread() != 0)
                    bad++;
            }
        }));
    }
    // The tasks use bad by reference, so all must end before it is read or goes out of scope.
    for (struct task_struct *t : tasks)
        platform_join_task(t);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(total(), 0);
}

} // namespace
