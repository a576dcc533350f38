// SPDX-License-Identifier: GPL-2.0
#include <atomic>

#include "support/platform_fixture.h"

#include "platform/completion.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/wait.h"
#include "platform/model/clock.h"
#include "platform/model/irq.h"
#include "platform/model/tasks.h"

class wait_event : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        platform_set_clock_speed(1000.0);
    }
};
class wait_completion : public wait_event {};

namespace {

// Starts a process running fn and returns once it published its task.
struct task_struct *start_and_publish(std::atomic<struct task_struct *> &who,
                                      std::function<void()> fn) {
    // fn is captured by value because the task goes on using it after this function has returned;
    // who belongs to the caller and must outlive the store.
    struct task_struct *t = platform_start_process("waiter", nullptr, [&who, fn] {
        who.store(current);
        fn();
    });
    // On return who is set, so it can be signalled, but the task may not be asleep yet. The waits
    // under test must also cope with an event that arrives before they sleep.
    while (!who.load())
        yield();
    return t;
}

} // namespace

TEST_F(wait_event, prepare_to_wait_wake_not_lost_ping_pong) {
    constexpr int rounds = 3000;
    DECLARE_WAIT_QUEUE_HEAD(to_sleeper);
    DECLARE_WAIT_QUEUE_HEAD(to_waker);
    std::atomic<int> posted{0}, seen{0};
    struct task_struct *t = platform_start_process("ponger", nullptr, [&] {
        for (int i = 1; i <= rounds; i++) {
            DEFINE_WAIT(wait);
            for (;;) {
                // Queueing and setting the task state come before the test of posted. In the
                // opposite order a wake-up between the test and the queueing would be lost, and
                // schedule() would sleep with nobody left to wake it.
                prepare_to_wait(&to_sleeper, &wait, TASK_UNINTERRUPTIBLE);
                if (posted.load() >= i)
                    break;
                schedule();
            }
            finish_wait(&to_sleeper, &wait);
            seen.store(i);
            wake_up(&to_waker);
        }
    });
    for (int i = 1; i <= rounds; i++) {
        posted.store(i);
        wake_up(&to_sleeper);
        // With an argument list this is the wait macro, not the fixture class, and it tests the
        // condition again after each wake-up. Waiting for the reply keeps both sides in the same
        // round, so one lost wake-up hangs the test instead of being hidden by the next post.
        wait_event(to_waker, seen.load() >= i);
    }
    platform_join_task(t);
    EXPECT_EQ(seen.load(), rounds);
}

TEST_F(wait_event, interruptible_timeout_results) {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<bool> flag{false};
    // Each starts at a value the checks below reject, so a wait that stored nothing is noticed.
    long timed_out = 1, ready = 0;
    platform_run_process("waiter", nullptr, [&] {
        timed_out = wait_event_interruptible_timeout(wq, flag.load(), 30 * HZ);
        flag.store(true);
        // The condition already holds, so no time is used and the full 30 * HZ comes back.
        ready = wait_event_interruptible_timeout(wq, flag.load(), 30 * HZ);
    });
    EXPECT_EQ(timed_out, 0);
    EXPECT_EQ(ready, 30 * HZ);

    std::atomic<struct task_struct *> who{nullptr};
    long woken = 0;
    flag.store(false);
    platform_set_clock_speed(1.0);
    struct task_struct *t =
        start_and_publish(who, [&] { woken = wait_event_timeout(wq, flag.load(), 60 * HZ); });
    // The flag is set before the wake-up because a woken waiter that still finds it false goes
    // back to sleep.
    flag.store(true);
    wake_up(&wq);
    platform_join_task(t);
    // A met condition returns the remaining time but at least 1, which keeps it distinct from the
    // 0 of a time-out.
    EXPECT_GE(woken, 1);
    EXPECT_LE(woken, 60 * HZ);
}

TEST_F(wait_event, interruptible_timeout_ended_by_signal) {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    platform_set_clock_speed(1.0);
    std::atomic<struct task_struct *> who{nullptr};
    long ret = 0;
    int plain = 0;
    struct task_struct *t = start_and_publish(who, [&] {
        ret = wait_event_interruptible_timeout(wq, false, 3600 * HZ);
        // The first wait leaves the signal pending, so this one needs no second send_sig to end.
        plain = wait_event_interruptible(wq, false); // still pending: returns at once
    });
    send_sig(SIGINT, who.load(), 0);
    platform_join_task(t);
    EXPECT_EQ(ret, -ERESTARTSYS);
    EXPECT_EQ(plain, -ERESTARTSYS);
}

// The polled wait takes a condition that comes true while it polls, though
// nobody wakes the queue; after the poll it sleeps and ends as the plain wait.
TEST_F(wait_event, interruptible_timeout_polled_sees_unwoken_condition) {
    if (need_resched())
        GTEST_SKIP() << "one host CPU: the wait does not poll";
    DECLARE_WAIT_QUEUE_HEAD(wq);
    platform_set_clock_speed(1.0);
    std::atomic<int> checks{0};
    std::atomic<bool> flag{false};
    long polled = 0, timed_out = 1;
    auto cond = [&] {
        checks.fetch_add(1);
        return flag.load();
    };
    struct task_struct *t = platform_start_process("waiter", nullptr, [&] {
        // The polling budget of 5 seconds is as long as the time-out itself, so the waiter is
        // still polling when the flag is set. The next call polls for only 1000 ns and then sleeps
        // out its single tick.
        polled = wait_event_interruptible_timeout_polled(wq, cond(), 5 * HZ, 5 * NSEC_PER_SEC);
        timed_out = wait_event_interruptible_timeout_polled(wq, false, 1, 1000);
    });
    // Nobody wakes the queue, so repeated tests of the condition are the sign that the waiter is
    // polling.
    for (int i = 0; i < 5000 && checks.load() < 3; i++)
        msleep(1);
    ASSERT_GE(checks.load(), 3) << "the waiter never tested its condition";
    flag.store(true);
    platform_join_task(t);
    // Taken by the poll: the wait proper found it true at once, the time untouched.
    EXPECT_EQ(polled, 5 * HZ) << "the poll missed a condition set without a wake-up";
    EXPECT_EQ(timed_out, 0);
}

TEST_F(wait_event, interruptible_timeout_polled_ended_by_signal) {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    platform_set_clock_speed(1.0);
    std::atomic<struct task_struct *> who{nullptr};
    long ret = 0;
    struct task_struct *t = start_and_publish(
        who, [&] { ret = wait_event_interruptible_timeout_polled(wq, false, 3600 * HZ, 50000); });
    send_sig(SIGINT, who.load(), 0);
    platform_join_task(t);
    EXPECT_EQ(ret, -ERESTARTSYS);
}

TEST_F(wait_event, wake_up_one_exclusive_and_all_shared) {
    DECLARE_WAIT_QUEUE_HEAD(wq);
    std::atomic<bool> shared_go{false};
    std::atomic<int> tokens{0}, done_exclusive{0}, done_shared{0}, queued{0};
    // An exclusive waiter leaves only with a token; a shared one once shared_go is set.
    auto take_token = [&] {
        int n = tokens.load();
        // A failed exchange reloads n, so the loop ends with a token taken or none left. With one
        // token and two takers, one swaps 1 for 0 and returns true; the other reloads 0 and
        // returns false.
        while (n > 0 && !tokens.compare_exchange_weak(n, n - 1)) {
        }
        return n > 0;
    };
    struct task_struct *tasks[4];
    for (int i = 0; i < 4; i++) {
        bool exclusive = i < 2;
        tasks[i] = platform_start_process("w", nullptr, [&, exclusive] {
            DEFINE_WAIT(wait);
            bool counted = false;
            for (;;) {
                if (exclusive)
                    prepare_to_wait_exclusive(&wq, &wait, TASK_UNINTERRUPTIBLE);
                else
                    prepare_to_wait(&wq, &wait, TASK_UNINTERRUPTIBLE);
                // Counted once per task and only after it has queued itself, so a count of 4 means
                // that the wake-up below finds all the waiters.
                if (!counted) {
                    counted = true;
                    queued.fetch_add(1);
                }
                if (exclusive ? take_token() : shared_go.load())
                    break;
                schedule();
            }
            // The entry lives on this task's stack and must be off the queue before it goes out of
            // scope.
            finish_wait(&wq, &wait);
            (exclusive ? done_exclusive : done_shared).fetch_add(1);
        });
    }
    while (queued.load() < 4)
        yield();
    shared_go.store(true);
    tokens.store(1);
    // Wakes both shared waiters but just one exclusive waiter; the other stays queued for
    // wake_up_all.
    wake_up(&wq);
    while (done_shared.load() < 2 || done_exclusive.load() < 1)
        yield();
    EXPECT_EQ(done_exclusive.load(), 1);
    tokens.store(1);
    wake_up_all(&wq);
    for (struct task_struct *t : tasks)
        platform_join_task(t);
    EXPECT_EQ(done_exclusive.load(), 2);
    EXPECT_EQ(done_shared.load(), 2);
}

TEST_F(wait_completion, timeout_and_done_results) {
    DECLARE_COMPLETION(done);
    EXPECT_EQ(wait_for_completion_timeout(&done, 30 * HZ), 0UL);
    EXPECT_FALSE(completion_done(&done));
    complete(&done);
    EXPECT_TRUE(completion_done(&done));
    // The earlier complete() is still recorded, so this returns the full time and uses it up; the
    // try that follows finds nothing.
    EXPECT_EQ(wait_for_completion_timeout(&done, 30 * HZ), 30UL * HZ);
    EXPECT_FALSE(try_wait_for_completion(&done));
    complete_all(&done);
    EXPECT_TRUE(try_wait_for_completion(&done));
    wait_for_completion(&done); // stays done after complete_all
    // Needed because complete_all leaves the completion done however many waits pass through it.
    reinit_completion(&done);
    EXPECT_FALSE(completion_done(&done));
}

TEST_F(wait_completion, complete_from_irq_worker_wakes_waiter) {
    platform_set_clock_speed(1.0);
    struct completion done;
    init_completion(&done);
    struct irq_worker *irq = irq_worker_start("irq/test");
    bool irq_context = false;
    // complete() may run before the wait below begins; it is remembered, so either order succeeds.
    irq_worker_post(irq, [&] {
        irq_context = in_interrupt();
        complete(&done);
    });
    unsigned long left = wait_for_completion_timeout(&done, 60 * HZ);
    // The posted function refers to locals of this test, so the worker is stopped before they go.
    irq_worker_stop(irq);
    EXPECT_TRUE(irq_context);
    EXPECT_GE(left, 1UL);
}

TEST_F(wait_completion, interruptible_ended_by_signal) {
    DECLARE_COMPLETION(never);
    platform_set_clock_speed(1.0);
    std::atomic<struct task_struct *> who{nullptr};
    int ret = 0;
    long ret_timeout = 0;
    struct task_struct *t = start_and_publish(who, [&] {
        ret = wait_for_completion_interruptible(&never);
        // Returns at once on the signal still pending from the first wait, not after 3600 seconds.
        ret_timeout = wait_for_completion_interruptible_timeout(&never, 3600 * HZ);
    });
    send_sig(SIGTERM, who.load(), 0);
    platform_join_task(t);
    EXPECT_EQ(ret, -ERESTARTSYS);
    EXPECT_EQ(ret_timeout, -ERESTARTSYS);
}
