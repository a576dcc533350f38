// SPDX-License-Identifier: GPL-2.0
#include <atomic>
#include <functional>
#include <vector>

#include "support/platform_fixture.h"

#include "platform/atomic.h"
#include "platform/mutex.h"
#include "platform/rwsem.h"
#include "platform/semaphore.h"
#include "platform/sched.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "platform/model/clock.h"
#include "platform/model/tasks.h"

class locks_exclusion : public PlatformTest {};
class locks_semaphore : public PlatformTest {};

namespace {

constexpr int tasks = 8;
constexpr int rounds = 2000;

// Runs body rounds times in each of 8 processes; body must guard `counter`.
void contend(const std::function<void(long &)> &body, long &counter) {
    std::vector<struct task_struct *> started;
    for (int i = 0; i < tasks; i++)
        started.push_back(platform_start_process("contender", nullptr, [&] {
            for (int r = 0; r < rounds; r++)
                body(counter);
        }));
    for (struct task_struct *t : started)
        platform_join_task(t);
}

// A read-modify-write with a yield in the middle, so a broken lock loses updates.
void bump(long &counter) {
    long v = counter;
    if (v % 16 == 0)
        yield();
    counter = v + 1;
}

} // namespace

TEST_F(locks_exclusion, each_lock_under_contention_keeps_count) {
    static DEFINE_SEMAPHORE(sem, 1);
    static DEFINE_MUTEX(mtx);
    static DECLARE_RWSEM(rw);
    static DEFINE_SPINLOCK(spin);
    struct case_t {
        const char *name;
        std::function<void(long &)> body;
    } cases[] = {
        {"semaphore",
         [](long &c) {
             down(&sem);
             bump(c);
             up(&sem);
         }},
        {"mutex",
         [](long &c) {
             mutex_lock(&mtx);
             bump(c);
             mutex_unlock(&mtx);
         }},
        {"rwsem",
         [](long &c) {
             down_write(&rw);
             bump(c);
             up_write(&rw);
             down_read(&rw); // readers among writers
             up_read(&rw);
         }},
        {"spinlock",
         [](long &c) {
             unsigned long flags;
             spin_lock_irqsave(&spin, flags);
             bump(c);
             spin_unlock_irqrestore(&spin, flags);
         }},
    };
    for (const case_t &c : cases) {
        long counter = 0;
        contend(c.body, counter);
        EXPECT_EQ(counter, (long)tasks * rounds) << c.name;
    }
    EXPECT_FALSE(mutex_is_locked(&mtx));
}

TEST_F(locks_exclusion, rwsem_readers_share_writer_excludes) {
    DECLARE_RWSEM(rw);
    down_read(&rw);
    EXPECT_TRUE(down_read_trylock(&rw));
    EXPECT_FALSE(down_write_trylock(&rw));
    up_read(&rw);
    up_read(&rw);
    EXPECT_TRUE(down_write_trylock(&rw));
    EXPECT_FALSE(down_read_trylock(&rw));
    up_write(&rw);
    EXPECT_FALSE(rwsem_is_locked(&rw));
}

TEST_F(locks_semaphore, down_interruptible_ended_by_signal) {
    DEFINE_SEMAPHORE(sem, 0);
    std::atomic<struct task_struct *> who{nullptr};
    int ret = 0;
    struct task_struct *t = platform_start_process("downer", nullptr, [&] {
        who.store(current);
        ret = down_interruptible(&sem);
    });
    while (!who.load())
        yield();
    send_sig(SIGINT, who.load(), 0);
    platform_join_task(t);
    EXPECT_EQ(ret, -EINTR);
    // The interrupted waiter left the queue: up() makes the count available.
    up(&sem);
    EXPECT_EQ(down_trylock(&sem), 0);
    EXPECT_EQ(down_trylock(&sem), 1);
}

TEST_F(locks_semaphore, down_timeout_and_up_from_other_task) {
    platform_set_clock_speed(1000.0);
    DEFINE_SEMAPHORE(sem, 0);
    EXPECT_EQ(down_timeout(&sem, 30 * HZ), -ETIME);
    platform_set_clock_speed(1.0);
    struct task_struct *t = platform_start_process("upper", nullptr, [&] {
        msleep(5);
        up(&sem);
    });
    EXPECT_EQ(down_timeout(&sem, 3600 * HZ), 0);
    platform_join_task(t);
}

// Sleepers in the wait list of sem, counted under its lock.
static int sleepers(struct semaphore *sem) {
    unsigned long flags;
    int n = 0;
    struct list_head *pos;
    spin_lock_irqsave(&sem->lock, flags);
    list_for_each(pos, &sem->wait_list) n++;
    spin_unlock_irqrestore(&sem->lock, flags);
    return n;
}

// Counts raised in a burst, before any sleeper has run: every sleeper gets
// one, none is left asleep over a free count, and none is taken twice.
TEST_F(locks_semaphore, burst_of_ups_wakes_every_sleeper) {
    static DEFINE_SEMAPHORE(sem, 0);
    constexpr int downers = 4;
    std::atomic<int> through{0};
    std::vector<struct task_struct *> started;
    for (int i = 0; i < downers; i++)
        started.push_back(platform_start_process("downer", nullptr, [&] {
            down(&sem);
            through.fetch_add(1);
        }));
    while (sleepers(&sem) < downers)
        yield();
    for (int i = 0; i < downers; i++)
        up(&sem);
    for (int spins = 0; through.load() < downers && spins < 10000; spins++)
        msleep(1);
    EXPECT_EQ(through.load(), downers);
    for (int i = through.load(); i < downers; i++)
        up(&sem); // lets a stuck sleeper out, so that the test ends
    for (struct task_struct *t : started)
        platform_join_task(t);
    EXPECT_EQ(down_trylock(&sem), 1);
}

// up() gives the count to the first sleeper itself: a running task that
// tries meanwhile finds none (no barging), and sleepers go through in the
// order they queued.
TEST_F(locks_semaphore, up_hands_count_to_first_sleeper_in_order) {
    static DEFINE_SEMAPHORE(sem, 0);
    constexpr int downers = 3;
    std::atomic<int> order[downers];
    std::atomic<int> through{0};
    std::vector<struct task_struct *> started;
    for (int i = 0; i < downers; i++) {
        order[i].store(-1);
        started.push_back(platform_start_process("downer", nullptr, [&, i] {
            down(&sem);
            order[through.fetch_add(1)].store(i);
        }));
        while (sleepers(&sem) < i + 1)
            yield();
    }
    for (int i = 0; i < downers; i++) {
        up(&sem);
        if (down_trylock(&sem) == 0) {
            ADD_FAILURE() << "a running task took the count of sleeper " << i;
            up(&sem);
        }
        // The slot is taken before it is written: wait for the write.
        while (order[i].load() < 0)
            yield();
        EXPECT_EQ(order[i].load(), i);
    }
    for (struct task_struct *t : started)
        platform_join_task(t);
    EXPECT_EQ(down_trylock(&sem), 1);
}

TEST(locks_atomic, operations_return_kernel_values) {
    atomic_t a = ATOMIC_INIT(1);
    EXPECT_TRUE(atomic_dec_and_test(&a));
    EXPECT_EQ(atomic_inc_return(&a), 1);
    EXPECT_EQ(atomic_fetch_add(5, &a), 1);
    EXPECT_EQ(atomic_cmpxchg(&a, 6, 9), 6);
    EXPECT_EQ(atomic_cmpxchg(&a, 6, 1), 9);
    EXPECT_EQ(atomic_xchg(&a, 2), 9);
    atomic64_t b = ATOMIC64_INIT(1LL << 40);
    atomic64_add(1, &b);
    EXPECT_EQ(atomic64_read(&b), (1LL << 40) + 1);
    EXPECT_EQ(atomic64_dec_return(&b), 1LL << 40);
}
