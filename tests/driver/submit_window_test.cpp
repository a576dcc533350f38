// SPDX-License-Identifier: GPL-2.0
// The submit path chooses a disk's routine before it enters the disk's queue
// and loads the routine again after: the interception must hold up across
// that window, and must not hold the queue's entry while it waits or hands a
// request to the multi-queue path, which enters the queue again. Each case
// runs with the path chosen by the device's mark and by the disk's table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "intercept_fixture.h"

#include "driver/common/globals.h"
#include "driver/intercept/cow_request.h"
#include "driver/intercept/saved_sb.h"
#include "platform/model/blkdev.h"
#include "platform/model/tasks.h"
#include "platform/semaphore.h"

namespace {

// Waits up to 10 s (host time) for done; false when it never came.
bool wait_for(const std::function<bool()> &done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A submitter of the armed device stops between the path's choice and the
// queue entry until released.
std::atomic<struct block_device *> park_device{nullptr};
std::atomic<bool> parked{false}, park_released{false};

void park_between_reads(struct bio *bio) {
    struct block_device *expected = bio->bi_bdev;
    if (!park_device.compare_exchange_strong(expected, nullptr))
        return;
    parked = true;
    while (!park_released.load())
        std::this_thread::yield();
}

class submit_window : public InterceptTest,
                      public ::testing::WithParamInterface<enum blk_model_dispatch> {
  protected:
    void SetUp() override {
        InterceptTest::SetUp();
        blk_model_set_dispatch(GetParam());
        parked = false;
        park_released = false;
        blk_model_set_submit_hook(park_between_reads);
    }
    void TearDown() override {
        park_released = true;
        blk_model_set_submit_hook(nullptr);
        park_device = nullptr;
        InterceptTest::TearDown();
        blk_model_set_dispatch(BLK_DISPATCH_BY_MARK);
    }
};

} // namespace

// A writer chose the interception's table and is held before its queue entry
// while the last mapping of the multi-queue disk goes; released, it loads
// the disk's routine again: never a NULL one (the model reports that call).
TEST_P(submit_window, writer_held_across_the_last_unmapping_finds_a_routine) {
    struct memdisk *md = make_disk();
    struct block_device *p1 = memdisk_bdev(md, 1);
    struct saved_sb *c = get_ssb(memdisk_disk(md));
    ASSERT_EQ(map(c, p1), 0);

    park_device = p1;
    std::atomic<int> result{1};
    struct task_struct *writer = platform_start_process(
        "writer", nullptr, [&] { result = test_write_sync(p1, 8, block_data('w', 1)); });
    ASSERT_TRUE(wait_for([] { return parked.load(); })) << "the writer never chose the path";
    EXPECT_EQ(unmap(c), 0);
    put_ssb(c);
    park_released = true;
    platform_join_task(writer);
    EXPECT_EQ(result.load(), 0);

    // Later writers go past the interception.
    EXPECT_EQ(test_write_sync(p1, 16, block_data('w', 2)), 0);
}

// A write waits inside cow_request (for the session list's lock) while the
// queue of its multi-queue disk is frozen, as an elevator switch freezes it:
// the freeze completes without waiting for the write, and the write goes on
// after the thaw.
TEST_P(submit_window, freeze_completes_while_a_write_waits_inside_the_interception) {
    struct memdisk *md = make_disk();
    struct block_device *p1 = memdisk_bdev(md, 1);
    struct request_queue *q = memdisk_disk(md)->queue;
    struct saved_sb *c = get_ssb(memdisk_disk(md));
    ASSERT_EQ(map(c, p1), 0);

    down(&session_list_lock);
    std::atomic<int> result{1};
    struct task_struct *writer = platform_start_process(
        "writer", nullptr, [&] { result = test_write_sync(p1, 8, block_data('f', 1)); });
    EXPECT_TRUE(wait_for([c] { return atomic_read(&c->active) == 1; }))
        << "the write never reached the interception";
    std::atomic<bool> frozen{false};
    struct task_struct *freezer = platform_start_kthread("freezer", [&] {
        blk_mq_freeze_queue(q);
        frozen = true;
    });
    EXPECT_TRUE(wait_for([&] { return frozen.load(); }))
        << "the freeze waited for a write inside the interception";
    up(&session_list_lock);
    blk_mq_unfreeze_queue(q); // also ends a freeze still waiting, so both join
    platform_join_task(freezer);
    platform_join_task(writer);
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(blk_model_queue_usage(q), 0);

    EXPECT_EQ(unmap(c), 0);
    put_ssb(c);
}

INSTANTIATE_TEST_SUITE_P(dispatch, submit_window,
                         ::testing::Values(BLK_DISPATCH_BY_MARK, BLK_DISPATCH_BY_TABLE),
                         [](const auto &info) {
                             return std::string(info.param == BLK_DISPATCH_BY_MARK ? "by_mark"
                                                                                   : "by_table");
                         });
