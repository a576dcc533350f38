// SPDX-License-Identifier: GPL-2.0
// Bio sets as mempools inside a submit routine: the bios the routine
// submitted wait on current->bio_list until it returns, so an allocation
// that may wait for one of them to come back deadlocks (the kernel's comment
// on bio_alloc_bioset). The model reports the second such allocation at once,
// where the kernel would hang only once memory is short; a set with a rescuer
// hands the parked bios to its thread when an allocation fails.
#include <atomic>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/platform_fixture.h"

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/sched.h"
#include "platform/model/memory.h"
#include "blk_test_util.h"

namespace {

class bioset_pool : public PlatformTest {
  protected:
    void TearDown() override {
        memory_fail_clear();
        PlatformTest::TearDown();
    }
};

struct pool_case {
    const char *name;
    int flags;
    gfp_t gfp;
    bool reported;
};

const pool_case cases[] = {
    {"no_rescuer_waiting_allocation", 0, GFP_NOIO, true},
    {"no_rescuer_nowait_allocation", 0, GFP_NOWAIT, false},
    {"rescuer_waiting_allocation", BIOSET_NEED_RESCUER, GFP_NOIO, false},
};

} // namespace

// A routine that submits two bios of one set: the second allocation finds
// the first parked.
TEST_F(bioset_pool, second_allocation_with_a_parked_bio_of_the_set) {
    blk_test_disk t(1000);
    ASSERT_EQ(t.add(), 0);
    int expected = 0;
    for (const pool_case &c : cases) {
        SCOPED_TRACE(c.name);
        struct bio_set bs = {};
        ASSERT_EQ(bioset_init(&bs, BIO_POOL_SIZE, 0, c.flags), 0);
        std::vector<struct bio *> children;
        int reports = -1;
        t.route = [&](struct bio *bio) {
            if (bio->bi_pool == &bs) {
                bio_endio(bio);
                return;
            }
            platform_bug_hook_t saved = platform_set_bug_hook(nullptr);
            int before = platform_bug_count();
            for (int i = 0; i < 2; i++) {
                struct bio *child = bio_alloc_bioset(t.part(0), 0, REQ_OP_READ, c.gfp, &bs);
                ASSERT_NE(child, nullptr);
                child->bi_iter.bi_size = 512;
                children.push_back(child);
                submit_bio_noacct(child);
            }
            reports = platform_bug_count() - before;
            platform_set_bug_hook(saved);
            bio_endio(bio);
        };
        struct bio *bio = blk_test_bio(t.part(0), REQ_OP_WRITE, 0, 8);
        submit_bio_noacct(bio);
        bio_put(bio);
        EXPECT_EQ(reports, c.reported ? 1 : 0);
        expected += c.reported;
        for (struct bio *child : children)
            bio_put(child);
        bioset_exit(&bs);
    }
    expect_bugs(expected);
}

// The allocation fails while a bio of the set is parked: the rescuer takes
// the parked bios (and only those) and submits them from its own thread, and
// the allocation is tried again.
TEST_F(bioset_pool, rescuer_submits_the_parked_bios_when_an_allocation_fails) {
    blk_test_disk t(1000);
    ASSERT_EQ(t.add(), 0);
    struct bio_set bs = {};
    ASSERT_EQ(bioset_init(&bs, BIO_POOL_SIZE, 0, BIOSET_NEED_RESCUER), 0);
    pid_t submitter = 0;
    std::atomic<pid_t> parked_by{0};
    std::atomic<int> rescued_done{0};
    struct bio *second = nullptr;
    t.route = [&](struct bio *bio) {
        if (bio->bi_pool == &bs) {
            parked_by = current->pid;
            bio_endio(bio);
            return;
        }
        submitter = current->pid;
        struct bio *first = bio_alloc_bioset(t.part(0), 0, REQ_OP_READ, GFP_NOIO, &bs);
        ASSERT_NE(first, nullptr);
        first->bi_iter.bi_size = 512;
        first->bi_end_io = [](struct bio *b) {
            (*(std::atomic<int> *)b->bi_private)++;
            bio_put(b);
        };
        first->bi_private = &rescued_done;
        submit_bio_noacct(first);
        memory_fail_nth(1);
        second = bio_alloc_bioset(t.part(0), 0, REQ_OP_READ, GFP_NOIO, &bs);
        EXPECT_TRUE(bio_list_empty(&current->bio_list[0])) << "the parked bio stayed parked";
        bio_endio(bio);
    };
    struct bio *bio = blk_test_bio(t.part(0), REQ_OP_WRITE, 0, 8);
    submit_bio_noacct(bio);
    bio_put(bio);
    EXPECT_NE(second, nullptr) << "the allocation was not tried again after the punt";
    for (int i = 0; i < 100000 && rescued_done.load() == 0; i++)
        usleep(100);
    EXPECT_EQ(rescued_done.load(), 1) << "the rescuer never submitted the parked bio";
    EXPECT_NE(parked_by.load(), submitter) << "the parked bio went out from the submitter";
    if (second)
        bio_put(second);
    bioset_exit(&bs);
}

TEST_F(bioset_pool, vectors_from_a_set_without_bvecs_reported) {
    struct bio_set bs = {};
    ASSERT_EQ(bioset_init(&bs, BIO_POOL_SIZE, 0, 0), 0);
    platform_bug_hook_t saved = platform_set_bug_hook(nullptr);
    EXPECT_EQ(bio_alloc_bioset(nullptr, 1, REQ_OP_READ, GFP_NOIO, &bs), nullptr);
    platform_set_bug_hook(saved);
    expect_bugs(1);
    bioset_exit(&bs);
}
