// SPDX-License-Identifier: GPL-2.0
#include <atomic>
#include <string>

#include "support/platform_fixture.h"

#include "platform/rcupdate.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/wait.h"
#include "platform/model/clock.h"
#include "platform/model/tasks.h"

// Checks the model of kernel tasks: names, ids and parents, sleeping and waking, the jiffies
// clock, and signals up to group exit. Most cases start a process with a lambda as its body, in
// which current is that process's own task. Results come back through captured locals: atomics
// while both sides run, plain variables once the process has ended. Where a long time-out has to
// run out, the model clock is sped up first. Loops that spin for another task call yield() so that
// it can get on.
class sched_task : public PlatformTest {};
class sched_signal : public PlatformTest {};

TEST_F(sched_task, set_task_comm_truncates_to_15_chars) {
    // The name is cut to 15 characters: the second entry has exactly 15 and survives whole, the
    // third loses all after "a-name-that-is-".
    struct case_t {
        const char *name;
        const char *comm;
    } cases[] = {
        {"tkr", "tkr"},
        {"exactly15chars!", "exactly15chars!"},
        {"a-name-that-is-far-too-long", "a-name-that-is-"},
    };
    for (const case_t &c : cases) {
        std::string seen;
        platform_run_process(c.name, nullptr, [&] { seen = current->comm; });
        EXPECT_EQ(seen, c.comm) << c.name;
    }
}

TEST_F(sched_task, start_process_and_thread_ids_and_parents) {
    pid_t parent_pid = 0, child_tgid = 0, child_pid = 0, thread_pid = 0, thread_tgid = 0;
    struct task_struct *child_parent = nullptr, *thread_parent = nullptr, *parent_task = nullptr;
    platform_run_process("parent", nullptr, [&] {
        parent_task = current;
        parent_pid = current->pid;
        // A process started with a null parent becomes a child of init, whose pid is 1.
        EXPECT_EQ(current->real_parent, platform_init_process());
        EXPECT_EQ(current->real_parent->pid, 1);
        platform_run_process("child", current, [&] {
            child_pid = current->pid;
            child_tgid = current->tgid;
            child_parent = current->real_parent;
            struct task_struct *t = platform_start_thread(current, [&] {
                thread_pid = current->pid;
                thread_tgid = current->tgid;
                thread_parent = current->real_parent;
            });
            platform_join_task(t);
        });
    });
    // Pids 0 and 1 belong to init_task and init, so an ordinary process gets 2 or more; later
    // starts get higher numbers.
    EXPECT_GE(parent_pid, 2);
    EXPECT_GT(child_pid, parent_pid);
    EXPECT_EQ(child_tgid, child_pid);
    // The parent has ended by now, so its pointer is only compared and not followed.
    EXPECT_EQ(child_parent, parent_task);
    EXPECT_GT(thread_pid, child_pid);
    EXPECT_EQ(thread_tgid, child_pid);
    // A thread has its own pid but shares the tgid and the real parent of its process: its parent
    // is "parent", not the "child" task that started it.
    EXPECT_EQ(thread_parent, parent_task);
    EXPECT_EQ(init_task.pid, 0);
}

// A process whose parent exits passes to init at once, every thread of it,
// before the parent is reaped: a walk up its parent chain no longer meets
// the exited parent.
TEST_F(sched_task, orphans_pass_to_init_when_the_parent_exits) {
    // Keeps the child and its thread running until the parent has been joined, so that both can be
    // looked at as orphans.
    std::atomic<bool> release{false};
    std::atomic<struct task_struct *> child{nullptr}, sibling{nullptr};
    struct task_struct *parent = platform_start_process("parent", nullptr, [&] {
        child.store(platform_start_process("child", current, [&] {
            sibling.store(platform_start_thread(current, [&] {
                while (!release.load())
                    yield();
            }));
            while (!release.load())
                yield();
        }));
        // The parent may not return before the second thread exists, or there would be no thread
        // yet to hand over to init.
        while (!sibling.load())
            yield();
        EXPECT_EQ(child.load()->real_parent, current);
    });
    // The child's thread may start before the parent has stored the child.
    while (!sibling.load() || !child.load())
        yield();

    // The parent's function returns; it is not joined yet.
    unsigned long deadline = jiffies + 10 * HZ;
    auto parent_of = [](struct task_struct *t) {
        // real_parent may change while it is read, because the parent is exiting. The read-side
        // section keeps the task it points to from being freed before its pid is fetched.
        rcu_read_lock();
        pid_t pid = rcu_dereference(t->real_parent)->pid;
        rcu_read_unlock();
        return pid;
    };
    // The deadline turns a missing handover into two failed expectations below instead of a hang.
    while ((parent_of(child.load()) != 1 || parent_of(sibling.load()) != 1) &&
           time_before(jiffies, deadline))
        yield();
    EXPECT_EQ(parent_of(child.load()), 1);
    EXPECT_EQ(parent_of(sibling.load()), 1);

    platform_join_task(parent);
    // Only now may the orphans end: the parent was reaped while they still ran.
    release.store(true);
    platform_join_task(sibling.load());
    platform_join_task(child.load());
}

TEST_F(sched_task, host_thread_gets_a_task_lazily) {
    EXPECT_STREQ(current->comm, "host");
    // Reading current twice must give the same task, not a new one each time.
    EXPECT_EQ(current, current);
    EXPECT_EQ(find_task_by_vpid(current->pid), current);
}

TEST_F(sched_task, wake_between_set_state_and_schedule_not_lost) {
    // The waker may run before the sleeper reaches schedule(); each round
    // must still end, or the test hangs.
    constexpr int rounds = 2000;
    std::atomic<int> posted{0};
    std::atomic<struct task_struct *> sleeper{nullptr};
    struct task_struct *t = platform_start_process("sleeper", nullptr, [&] {
        sleeper.store(current);
        for (int i = 1; i <= rounds; i++) {
            for (;;) {
                // The state is set before the condition is tested. A wake that comes after the
                // test puts the task back to running, so schedule() returns; with the test first,
                // a wake between the two steps would be lost.
                set_current_state(TASK_UNINTERRUPTIBLE);
                // The waker does not wait for the sleeper, so posted may be far ahead. If it is
                // already 2000 in round 3, the remaining rounds pass without sleeping.
                if (posted.load() >= i)
                    break;
                schedule();
            }
            // Leaving by the break skips schedule(), so the task would otherwise run on marked as
            // uninterruptible.
            __set_current_state(TASK_RUNNING);
        }
    });
    while (!sleeper.load())
        yield();
    for (int i = 1; i <= rounds; i++) {
        // The value is stored before the wake, so a sleeper that wakes finds it; in the other
        // order it could go back to sleep with no further wake to come in the last round.
        posted.store(i);
        wake_up_process(sleeper.load());
    }
    platform_join_task(t);
    SUCCEED();
}

TEST_F(sched_task, schedule_timeout_follows_model_clock) {
    // At this speed 30 s of model time take about 30 ms of real time.
    platform_set_clock_speed(1000.0);
    unsigned long start = jiffies;
    // schedule_timeout() sleeps in the state its caller has set; left in TASK_RUNNING, the task
    // would not really sleep.
    set_current_state(TASK_UNINTERRUPTIBLE);
    long left = schedule_timeout(30 * HZ); // 30 s of model time
    EXPECT_EQ(left, 0);
    EXPECT_TRUE(time_after_eq(jiffies, start + 30 * HZ));
}

TEST_F(sched_task, jiffies_monotonic_across_speed_change) {
    unsigned long before = jiffies;
    platform_set_clock_speed(1000.0);
    msleep(100);
    unsigned long fast = jiffies;
    // Slowing down is the risky direction: a clock computed as all elapsed real time multiplied by
    // the current speed would jump back here.
    platform_set_clock_speed(1.0);
    unsigned long after = jiffies;
    EXPECT_TRUE(time_after_eq(fast, before + msecs_to_jiffies(100)));
    EXPECT_TRUE(time_after_eq(after, fast));
}

TEST_F(sched_signal, pending_signal_wakes_interruptible_sleep) {
    std::atomic<struct task_struct *> sleeper{nullptr};
    long left = 0;
    bool pending = false;
    struct task_struct *t = platform_start_process("sleeper", nullptr, [&] {
        sleeper.store(current);
        // This time-out value arms no timer, so only the signal can end the sleep, and the same
        // value comes back instead of a remainder.
        left = schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
        pending = signal_pending(current);
        clear_thread_flag(TIF_SIGPENDING);
        EXPECT_FALSE(signal_pending(current));
    });
    while (!sleeper.load())
        yield();
    // The signal may arrive before the sleep has begun. It is then already pending and the sleep
    // returns at once, so waiting for the task pointer is enough.
    EXPECT_EQ(send_sig(SIGINT, sleeper.load(), 0), 0);
    platform_join_task(t);
    EXPECT_TRUE(pending);
    EXPECT_EQ(left, MAX_SCHEDULE_TIMEOUT);
}

TEST_F(sched_signal, ignored_signal_dropped) {
    platform_run_process("ignorer", nullptr, [&] {
        EXPECT_EQ(platform_set_signal_handler(current, SIGUSR1, SIG_IGN), 0);
        // An ignored signal is dropped when sent and leaves nothing pending; SIGUSR2, with its
        // default action, shows that others still arrive.
        send_sig(SIGUSR1, current, 0);
        EXPECT_FALSE(signal_pending(current));
        send_sig(SIGUSR2, current, 0);
        EXPECT_TRUE(signal_pending(current));
        // sigaction refuses to ignore SIGKILL and SIGSTOP ...
        flush_signals(current);
        EXPECT_EQ(platform_set_signal_handler(current, SIGKILL, SIG_IGN), -EINVAL);
        EXPECT_EQ(platform_set_signal_handler(current, SIGSTOP, SIG_IGN), -EINVAL);
        // Signal numbers start at 1, so 0 is refused too; this is also why the action table is
        // indexed by number minus one.
        EXPECT_EQ(platform_set_signal_handler(current, 0, SIG_IGN), -EINVAL);
        EXPECT_EQ(current->sighand->action[SIGKILL - 1].sa_handler, SIG_DFL);
        send_sig(SIGKILL, current, 0);
        EXPECT_TRUE(fatal_signal_pending(current));
    });
}

// ... but a table that says SIG_IGN for them, written directly as the kernel
// itself may do, drops them when sent: SIGKILL then ends no wait.
TEST_F(sched_signal, sigkill_with_ignoring_table_is_dropped_and_ends_no_wait) {
    platform_set_clock_speed(100.0);
    std::atomic<struct task_struct *> sleeper{nullptr};
    std::atomic<bool> woke{false};
    // Both start with values the test rejects, so a body that never got this far cannot pass.
    long left = -1;
    bool pending = true;
    struct task_struct *p = platform_start_process("ignorer", nullptr, [&] {
        // The table is written directly because the setter refuses SIGKILL and SIGSTOP; siglock
        // guards it against a sender reading it meanwhile.
        spin_lock_irq(&current->sighand->siglock);
        for (int i = 0; i < _NSIG; i++)
            current->sighand->action[i].sa_handler = SIG_IGN;
        spin_unlock_irq(&current->sighand->siglock);
        sleeper.store(current);
        // These bits let ordinary and fatal signals alike end the sleep, so a full time-out means
        // that both were dropped. At speed 100 the two seconds last about 20 ms.
        set_current_state(TASK_INTERRUPTIBLE | TASK_WAKEKILL);
        left = schedule_timeout(2 * HZ);
        pending = signal_pending(current);
        woke.store(true);
    });
    // Under load the sleep may end before this thread sees it begin; the
    // signals then find a running task, which must not see them either.
    while (!woke.load() &&
           (!sleeper.load() ||
            !(__atomic_load_n(&sleeper.load()->__state, __ATOMIC_SEQ_CST) & TASK_INTERRUPTIBLE)))
        yield();
    // Sending reports success even though the signal is dropped.
    EXPECT_EQ(send_sig(SIGKILL, p, 0), 0);
    EXPECT_EQ(send_sig(SIGTERM, p, 0), 0);
    platform_join_task(p);
    EXPECT_EQ(left, 0) << "the sleep ran to its time-out";
    EXPECT_FALSE(pending);
}

TEST_F(sched_signal, sighand_shared_by_threads) {
    platform_run_process("proc", nullptr, [&] {
        struct sighand_struct *mine = current->sighand;
        platform_set_signal_handler(current, SIGTERM, SIG_IGN);
        struct task_struct *t = platform_start_thread(current, [&] {
            EXPECT_EQ(current->sighand, mine);
            // The handler was set by the main thread; the signal to this one is dropped because
            // both use one table.
            send_sig(SIGTERM, current, 0);
            EXPECT_FALSE(signal_pending(current));
        });
        platform_join_task(t);
    });
}

// Group exit (the main thread returning, exit_group, a fatal signal) puts
// SIGKILL on every other thread whatever its handlers, as the kernel's
// zap_other_threads: an interruptible wait of a thread whose process ignores
// every signal ends, and every later one returns at once.
TEST_F(sched_signal, group_exit_kills_every_thread_whatever_the_handlers) {
    struct case_ {
        const char *name;
        bool main_returns; // else platform_exit_group from outside
    } cases[] = {{"main_thread_returns", true}, {"exit_group", false}};
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        // The queue is never woken and the condition is always false, so a wait on it ends by
        // signal or after 1000 s.
        DECLARE_WAIT_QUEUE_HEAD(never);
        std::atomic<bool> release_main{false}, waiting{false};
        long first = 0, second = 0;
        bool fatal = false;
        std::atomic<struct task_struct *> worker{nullptr};
        struct task_struct *p = platform_start_process("tool", nullptr, [&] {
            spin_lock_irq(&current->sighand->siglock);
            for (int i = 0; i < _NSIG; i++)
                current->sighand->action[i].sa_handler = SIG_IGN;
            spin_unlock_irq(&current->sighand->siglock);
            worker = platform_start_thread(current, [&] {
                // Set just before the wait, so the group exit may still come first; the wait must
                // then return at once, with the same result.
                waiting = true;
                first = wait_event_interruptible_timeout(never, false, 1000 * HZ);
                second = wait_event_interruptible_timeout(never, false, 1000 * HZ);
                fatal = fatal_signal_pending(current);
            });
            // For main_thread_returns the loop is skipped and the body returns at once, which is
            // itself the group exit. Otherwise the main thread stays until release_main.
            while (!c.main_returns && !release_main.load())
                yield();
        });
        for (int i = 0; i < 1000000 && !(waiting.load() && worker.load()); i++)
            yield();
        ASSERT_TRUE(waiting.load() && worker.load()) << "the worker thread never started waiting";
        EXPECT_EQ(send_sig(SIGKILL, worker, 0), 0); // dropped: the table ignores it
        if (!c.main_returns)
            platform_exit_group(p);
        // In the exit_group case the main thread is still held here, so the worker must end
        // without it.
        platform_join_task(worker);
        release_main = true;
        platform_join_task(p);
        EXPECT_EQ(first, -ERESTARTSYS) << "the wait did not end at the group exit";
        // The first wait does not use up the kill: it stays pending, and so a later interruptible
        // wait cannot sleep either.
        EXPECT_EQ(second, -ERESTARTSYS) << "a wait after the group exit slept";
        EXPECT_TRUE(fatal);
    }
}
