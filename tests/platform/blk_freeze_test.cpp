// Queue freezes: a freeze waits for the submissions under way and holds new
// ones off until the thaw; a submit routine that hands its bio to the
// multi-queue path of a disk being frozen is not held off.
#include <atomic>
#include <thread>

#include "support/platform_fixture.h"

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/sched.h"
#include "platform/model/blkdev.h"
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

// A bio-based routine passes its bio to the multi-queue path (as a driver
// stacked on a disk does) while a freeze of that queue is waiting for it.
TEST_F(blk_freeze, nested_multi_queue_entry_is_not_held_off) {
    blk_test_disk t(100);
    blk_mq_model_set_handler(t.disk->queue, complete_mq);
    ASSERT_EQ(t.add(), 0);
    std::atomic<bool> inside{false}, freezing{false};
    t.route = [&](struct bio *bio) {
        inside = true;
        while (!freezing)
            yield();
        for (int i = 0; i < 1000; i++)
            yield();
        blk_mq_submit_bio(bio);
    };
    std::thread submitter([&] { EXPECT_EQ(write_one(t.part(0)), 0); });
    while (!inside)
        yield();
    std::thread freezer([&] {
        freezing = true;
        blk_mq_freeze_queue(t.disk->queue);
        blk_mq_unfreeze_queue(t.disk->queue);
    });
    submitter.join();
    freezer.join();
}
