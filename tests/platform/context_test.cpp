#include <atomic>

#include "support/platform_fixture.h"

#include "platform/context.h"
#include "platform/spinlock.h"
#include "platform/semaphore.h"
#include "platform/mutex.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/model/irq.h"

namespace {

// Counts reports instead of failing, for tests that provoke them.
class context_checks : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        saved_ = platform_set_bug_hook(count_bug);
        reports.store(0);
    }
    void TearDown() override {
        platform_set_bug_hook(saved_);
        expect_bugs(bugs_since_start());
        PlatformTest::TearDown();
    }
    static void count_bug(const char *) { reports.fetch_add(1); }
    static inline std::atomic<int> reports{0};

  private:
    platform_bug_hook_t saved_ = nullptr;
};

} // namespace

TEST(context_state, starts_in_process_context) {
    EXPECT_FALSE(in_interrupt());
    EXPECT_FALSE(irqs_disabled());
    EXPECT_FALSE(in_atomic());
}

TEST_F(context_checks, might_sleep_under_spin_lock_reported) {
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    EXPECT_TRUE(in_atomic());
    might_sleep();
    spin_unlock(&lock);
    EXPECT_EQ(reports.load(), 1);
    might_sleep();
    EXPECT_EQ(reports.load(), 1);
}

TEST_F(context_checks, sleeping_primitives_under_irqsave_reported) {
    DEFINE_SPINLOCK(lock);
    DEFINE_SEMAPHORE(sem, 1);
    unsigned long flags;
    spin_lock_irqsave(&lock, flags);
    EXPECT_TRUE(irqs_disabled());
    down(&sem); // free, so it does not block, but it still may sleep
    up(&sem);
    spin_unlock_irqrestore(&lock, flags);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(reports.load(), 1);
}

TEST_F(context_checks, might_sleep_in_interrupt_reported) {
    bool was_in_interrupt = false;
    platform_run_in_irq([&] {
        was_in_interrupt = in_interrupt();
        msleep(1);
    });
    EXPECT_TRUE(was_in_interrupt);
    EXPECT_GE(reports.load(), 1);
}

TEST_F(context_checks, lock_rank_violation_reported) {
    DEFINE_MUTEX(outer);
    DEFINE_SPINLOCK(inner);
    lockdep_set_rank(&outer, 10);
    lockdep_set_rank(&inner, 20);
    mutex_lock(&outer);
    spin_lock(&inner);
    spin_unlock(&inner);
    mutex_unlock(&outer);
    EXPECT_EQ(reports.load(), 0);

    spin_lock(&inner);
    if (mutex_trylock(&outer)) // trylock cannot deadlock but still breaks the order
        mutex_unlock(&outer);
    spin_unlock(&inner);
    EXPECT_EQ(reports.load(), 1);
}

TEST_F(context_checks, local_irq_save_nests) {
    unsigned long outer, inner;
    local_irq_save(outer);
    local_irq_save(inner);
    local_irq_restore(inner);
    EXPECT_TRUE(irqs_disabled());
    local_irq_restore(outer);
    EXPECT_FALSE(irqs_disabled());
    EXPECT_EQ(reports.load(), 0);
}
