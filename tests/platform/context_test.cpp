// SPDX-License-Identifier: GPL-2.0
#include <atomic>

#include "support/platform_fixture.h"

#include "platform/context.h"
#include "platform/spinlock.h"
#include "platform/semaphore.h"
#include "platform/mutex.h"
#include "platform/sched.h"
#include "platform/time.h"
#include "platform/model/irq.h"
#include "platform/rcupdate.h"
#include "platform/slab.h"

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

// The kernel's interrupt flag is one bit: spin_unlock_irq unmasks whatever
// masked before. Under spin_lock_irqsave that lets in an interrupt that may
// take the outer lock (a deadlock on the kernel); in an interrupt handler it
// is lockdep's "hardirqs enabled in hardirq context".
TEST_F(context_checks, irq_enable_is_unconditional_and_reported_inside_irqsave) {
    DEFINE_SPINLOCK(outer);
    DEFINE_SPINLOCK(inner);
    unsigned long flags;

    local_irq_disable();
    local_irq_disable();
    local_irq_enable();
    EXPECT_FALSE(irqs_disabled()) << "one enable unmasks two disables";
    EXPECT_EQ(reports.load(), 0);

    spin_lock_irqsave(&outer, flags);
    spin_lock_irq(&inner);
    spin_unlock_irq(&inner);
    EXPECT_FALSE(irqs_disabled()) << "spin_unlock_irq unmasks inside the irqsave section";
    spin_unlock_irqrestore(&outer, flags);
    EXPECT_EQ(reports.load(), 1);
    EXPECT_FALSE(irqs_disabled());

    platform_run_in_irq([] {
        DEFINE_SPINLOCK(lock);
        spin_lock_irq(&lock);
        spin_unlock_irq(&lock);
    });
    EXPECT_EQ(reports.load(), 2);
}

// Debian's kernels are PREEMPT_RCU: inside rcu_read_lock in_atomic() is
// false, so code that picks GFP_ATOMIC by in_atomic() there picks a sleeping
// allocation, which the kernel's might_sleep reports (rcu_preempt_depth).
TEST_F(context_checks, rcu_read_section_is_not_atomic_but_forbids_sleeping) {
    rcu_read_lock();
    EXPECT_FALSE(in_atomic());
    EXPECT_FALSE(irqs_disabled());
    void *p = kmalloc(16, in_atomic() ? GFP_ATOMIC : GFP_NOIO);
    rcu_read_unlock();
    kfree(p);
    EXPECT_EQ(reports.load(), 1);
    rcu_read_lock();
    msleep(1);
    rcu_read_unlock();
    EXPECT_EQ(reports.load(), 2);
}
