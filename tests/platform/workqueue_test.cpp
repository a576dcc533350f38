// SPDX-License-Identifier: GPL-2.0
// The shared worker: a queued item runs once in a kernel thread, a second
// schedule of a pending item is a no-op, flush waits for a run under way and
// cancel takes a pending item off the queue.
#include <gtest/gtest.h>

#include <atomic>

#include "support/platform_fixture.h"

#include "platform/completion.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/workqueue.h"

namespace {

class workqueue : public PlatformTest {};

struct counted_work {
    struct work_struct work;
    std::atomic<int> runs{0};
    std::atomic<bool> in_kthread{false};
    struct completion *gate = nullptr; // the run waits for it when set
};

void count_run(struct work_struct *work) {
    auto *c = reinterpret_cast<counted_work *>(work);
    c->in_kthread.store((current->flags & PF_KTHREAD) != 0);
    if (c->gate)
        wait_for_completion(c->gate);
    c->runs.fetch_add(1);
}

} // namespace

TEST_F(workqueue, runs_once_in_a_kernel_thread_and_flush_waits_for_it) {
    DECLARE_COMPLETION(gate);
    counted_work c;
    c.gate = &gate;
    INIT_WORK(&c.work, count_run);
    EXPECT_TRUE(schedule_work(&c.work));
    std::atomic<bool> flushed{false};
    struct task_struct *t = platform_start_process("flusher", nullptr, [&] {
        flush_work(&c.work);
        flushed.store(true);
    });
    for (int i = 0; i < 200 && c.runs.load() == 0; i++)
        yield();
    EXPECT_FALSE(flushed.load()) << "flush returned while the item had not run";
    complete(&gate);
    platform_join_task(t);
    EXPECT_TRUE(flushed.load());
    EXPECT_EQ(c.runs.load(), 1);
    EXPECT_TRUE(c.in_kthread.load());
    EXPECT_FALSE(flush_work(&c.work)) << "nothing left to wait for";
}

TEST_F(workqueue, a_pending_item_is_queued_once_and_cancel_takes_it_off) {
    DECLARE_COMPLETION(gate);
    counted_work blocker, c;
    blocker.gate = &gate;
    INIT_WORK(&blocker.work, count_run);
    INIT_WORK(&c.work, count_run);
    // The worker is busy with blocker, so c stays pending.
    EXPECT_TRUE(schedule_work(&blocker.work));
    EXPECT_TRUE(schedule_work(&c.work));
    EXPECT_FALSE(schedule_work(&c.work));
    EXPECT_TRUE(cancel_work_sync(&c.work));
    complete(&gate);
    flush_work(&blocker.work);
    EXPECT_EQ(c.runs.load(), 0);
    EXPECT_TRUE(schedule_work(&c.work));
    flush_work(&c.work);
    EXPECT_EQ(c.runs.load(), 1);
}
