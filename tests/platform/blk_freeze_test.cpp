// SPDX-License-Identifier: GPL-2.0
// Queue freezes: a freeze waits for the submissions under way and holds new
// ones off until the thaw; a submit routine that hands its bio to the
// multi-queue path of a disk being frozen is not held off.
#include <atomic>
#include <string>
#include <thread>

#include "support/platform_fixture.h"

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/sched.h"
#include "platform/model/blkdev.h"
#include "platform/model/bugs.h"
#include "blk_test_util.h"

class blk_freeze : public PlatformTest {};

namespace {

void complete_mq(struct request_queue *, struct bio *bio) {
    bio_endio(bio);
}

// One sector written to bdev and waited for: the completion's errno.
int write_one(struct block_device *bdev) {
    struct bio *bio = blk_test_bio(bdev, REQ_OP_WRITE, 0, 1);
    int ret = submit_bio_wait(bio);
    bio_put(bio);
    return ret;
}

} // namespace

TEST_F(blk_freeze, freeze_waits_for_running_submits_and_holds_new_ones) {
    blk_test_disk t(100);
    ASSERT_EQ(t.add(), 0);
    std::atomic<bool> inside{false}, release{false}, frozen{false}, second_done{false};
    t.route = [&](struct bio *bio) {
        inside = true;
        while (!release)
            yield();
        bio_endio(bio);
    };
    struct request_queue *q = t.disk->queue;
    std::thread first([&] { EXPECT_EQ(write_one(t.part(0)), 0); });
    while (!inside)
        yield();
    std::thread freezer([&] {
        blk_mq_freeze_queue(q);
        frozen = true;
    });
    for (int i = 0; i < 1000; i++)
        yield();
    EXPECT_FALSE(frozen.load()) << "the freeze returned while a submit call ran";
    release = true;
    first.join();
    freezer.join();
    EXPECT_EQ(blk_model_queue_usage(q), 0);

    inside = false;
    std::thread second([&] {
        EXPECT_EQ(write_one(t.part(0)), 0);
        second_done = true;
    });
    for (int i = 0; i < 1000; i++)
        yield();
    EXPECT_FALSE(inside.load()) << "a submission went in while the queue was frozen";
    blk_mq_unfreeze_queue(q);
    second.join();
    EXPECT_TRUE(second_done.load());
}

// A bio-based routine hands its bio to the multi-queue path of its own disk
// while a freeze of that queue waits for the routine. The multi-queue entry
// would wait for the thaw, as the kernel's does, so the routine gives its
// entry back around the hand-off; the freeze then completes meanwhile.
TEST_F(blk_freeze, routine_that_lends_its_entry_lets_a_freeze_complete) {
    blk_test_disk t(100);
    blk_mq_model_set_handler(t.disk->queue, complete_mq);
    ASSERT_EQ(t.add(), 0);
    struct request_queue *q = t.disk->queue;
    std::atomic<bool> inside{false}, freezing{false}, frozen{false};
    t.route = [&](struct bio *bio) {
        inside = true;
        while (!freezing)
            yield();
        blk_queue_exit(q);
        for (int i = 0; i < 100000 && !frozen; i++)
            yield();
        EXPECT_TRUE(frozen.load()) << "the freeze never completed while the entry was lent";
        blk_mq_submit_bio(bio); // waits for the thaw
        blk_queue_reenter(q);
    };
    std::thread submitter([&] { EXPECT_EQ(write_one(t.part(0)), 0); });
    while (!inside)
        yield();
    std::thread freezer([&] {
        freezing = true;
        blk_mq_freeze_queue(q);
        frozen = true;
        for (int i = 0; i < 1000; i++)
            yield();
        blk_mq_unfreeze_queue(q);
    });
    submitter.join();
    freezer.join();
    EXPECT_EQ(blk_model_queue_usage(q), 0);
}

// The path is chosen before the queue entry and the table's routine loaded
// after it: a table swapped between the two is the one called, and a table
// without a routine there is a call of address 0, which the model reports.
namespace {

std::atomic<int> parked_state; // 0 none, 1 parked, 2 released
std::string last_bug;
void keep_bug(const char *message) {
    last_bug = message;
}
void park_hook(struct bio *) {
    int expected = 0;
    if (!parked_state.compare_exchange_strong(expected, 1))
        return;
    while (parked_state.load() != 2)
        yield();
}

struct dispatch_case {
    enum blk_model_dispatch how;
    bool second_has_routine;
};

class blk_two_reads : public PlatformTest, public ::testing::WithParamInterface<dispatch_case> {
  protected:
    void TearDown() override {
        blk_model_set_submit_hook(nullptr);
        blk_model_set_dispatch(BLK_DISPATCH_BY_MARK);
        PlatformTest::TearDown();
    }
};

} // namespace

TEST_P(blk_two_reads, table_swapped_between_the_reads_is_the_one_called) {
    dispatch_case c = GetParam();
    blk_model_set_dispatch(c.how);
    blk_test_disk t(100);
    blk_mq_model_set_handler(t.disk->queue, complete_mq);
    ASSERT_EQ(t.add(), 0);
    std::atomic<int> second_calls{0};
    static std::atomic<int> *calls;
    calls = &second_calls;
    struct block_device_operations second = t.fops;
    second.submit_bio = c.second_has_routine ? +[](struct bio *bio) {
        calls->fetch_add(1);
        bio_endio(bio);
    }
                                             : nullptr;
    parked_state = 0;
    last_bug.clear();
    platform_bug_hook_t old_hook = platform_set_bug_hook(keep_bug);
    blk_model_set_submit_hook(park_hook);
    std::atomic<int> result{1};
    std::thread writer([&] { result = write_one(t.part(0)); });
    for (int i = 0; i < 100000 && parked_state.load() != 1; i++)
        yield();
    ASSERT_EQ(parked_state.load(), 1) << "the writer never reached the hook";
    smp_store_release(&t.disk->fops, (const struct block_device_operations *)&second);
    if (!c.second_has_routine) {
        WRITE_ONCE(t.part(0)->bd_has_submit_bio, false);
        expect_bugs(1);
    }
    parked_state = 2;
    writer.join();
    EXPECT_EQ(second_calls.load(), c.second_has_routine ? 1 : 0);
    EXPECT_EQ(result.load(), c.second_has_routine ? 0 : -EIO);
    platform_set_bug_hook(old_hook);
    if (!c.second_has_routine) {
        EXPECT_EQ(last_bug, "submit_bio: testdisk called a NULL submit_bio");
    }
    t.disk->fops = &t.fops;
}

INSTANTIATE_TEST_SUITE_P(dispatch, blk_two_reads,
                         ::testing::Values(dispatch_case{BLK_DISPATCH_BY_MARK, true},
                                           dispatch_case{BLK_DISPATCH_BY_MARK, false},
                                           dispatch_case{BLK_DISPATCH_BY_TABLE, true},
                                           dispatch_case{BLK_DISPATCH_BY_TABLE, false}));
