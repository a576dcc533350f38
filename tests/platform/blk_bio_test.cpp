// SPDX-License-Identifier: GPL-2.0
#include <atomic>
#include <vector>

#include "support/platform_fixture.h"

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/mm.h"
#include "platform/slab.h"
#include "platform/model/irq.h"
#include "platform/model/memory.h"
#include "blk_test_util.h"

// These tests drive bios by hand, without submitting one: they allocate them from bio sets, walk
// and advance their vectors, split and chain them, and complete them by calling bio_endio
// themselves. Tests of completion point bi_private at an endio_count, which count_endio fills in,
// so a test can tell both how often and with which status a bio ended. Ownership matters
// throughout: a bio that was chained as a child is dropped by its own completion, while the others
// need a bio_put.
class blk_bio : public PlatformTest {};
class blk_chain : public PlatformTest {};
class blk_split : public PlatformTest {};
class blk_blkg : public PlatformTest {};

namespace {

// Shared between the test thread and the interrupt workers. The status is stored before the atomic
// count goes up, so whoever sees a call counted also sees the status that came with it.
struct endio_count {
    std::atomic<int> calls{0};
    blk_status_t status = 0;
};

void count_endio(struct bio *bio) {
    auto *c = (endio_count *)bio->bi_private;
    c->status = bio->bi_status;
    c->calls++;
}

// For a bio that nobody waits for: the completion drops the last reference, so the submitter must
// not touch the bio once its final bio_endio may have run.
void count_endio_and_put(struct bio *bio) {
    count_endio(bio);
    bio_put(bio);
}

} // namespace

TEST_F(blk_bio, bio_alloc_bioset_front_pad_vectors_and_accounting) {
    // The set is told offsetof(owner_record, bio) as its front pad, so the bio it returns sits
    // inside a whole owner_record and container_of leads back to the record.
    struct owner_record {
        long cookie;
        struct bio bio; // must be last: the vectors follow it
    };
    struct bio_set bs;
    ASSERT_EQ(bioset_init(&bs, 4, offsetof(owner_record, bio), BIOSET_NEED_BVECS), 0);
    struct memory_state before = memory_snapshot();
    long kmallocs = memory_live_kind("kmalloc");

    struct bio *bio = bio_alloc_bioset(nullptr, 3, REQ_OP_WRITE | REQ_SYNC, GFP_NOIO, &bs);
    ASSERT_NE(bio, nullptr);
    // Pad, bio and the three vectors come out of a single block, hence exactly one more live
    // kmalloc.
    EXPECT_EQ(memory_live_kind("kmalloc"), kmallocs + 1);
    owner_record *rec = container_of(bio, owner_record, bio);
    EXPECT_EQ(rec->cookie, 0); // front pad is zeroed and belongs to the owner
    rec->cookie = 42;
    EXPECT_EQ(bio->bi_max_vecs, 3);
    EXPECT_EQ(bio_op(bio), REQ_OP_WRITE);
    EXPECT_EQ(bio->bi_pool, &bs);
    EXPECT_EQ(atomic_read(&bio->__bi_remaining), 1);

    struct page *page = alloc_page(GFP_KERNEL);
    // The pieces at 0, 1024 and 2048 touch each other in one page, yet each takes a vector of its
    // own, so three of them fill a bio with bi_max_vecs 3.
    for (unsigned int i = 0; i < 3; i++)
        EXPECT_EQ(bio_add_page(bio, page, 1024, i * 1024), 1024);
    EXPECT_EQ(bio_add_page(bio, page, 1024, 3072), 0) << "a full bio takes no more pages";
    EXPECT_EQ(bio->bi_iter.bi_size, 3072u);
    EXPECT_EQ(bio->bi_vcnt, 3);

    // The count goes from 1 to 2 and back to 1, so the block must still be live; only the next put
    // frees it.
    bio_get(bio);
    bio_put(bio);
    EXPECT_EQ(memory_live_kind("kmalloc"), kmallocs + 1) << "a held reference keeps the bio";
    bio_put(bio);
    __free_page(page);
    bioset_exit(&bs);
    EXPECT_EQ(memory_leaks_since(before), "");
}

TEST_F(blk_bio, bio_alloc_bioset_failure_injected_returns_null) {
    memory_fail_nth(1);
    EXPECT_EQ(bio_alloc(nullptr, 1, REQ_OP_READ, GFP_NOIO), nullptr);
    memory_fail_clear();
}

TEST_F(blk_bio, bio_alloc_bioset_gfp_sleeping_flags_reported_in_interrupt) {
    // GFP_NOIO and GFP_KERNEL allow the allocator to sleep, which an interrupt must not do;
    // GFP_ATOMIC and GFP_NOWAIT do not.
    struct {
        gfp_t gfp;
        int bugs;
    } cases[] = {{GFP_ATOMIC, 0}, {GFP_NOWAIT, 0}, {GFP_NOIO, 1}, {GFP_KERNEL, 1}};
    blk_bug_counter bugs;
    for (auto c : cases) {
        // The counter runs on over all cases, so each case is judged by the difference from its
        // own start.
        int before = bugs.count();
        expect_bugs(c.bugs);
        platform_run_in_irq([&] {
            struct bio *bio = bio_alloc(nullptr, 1, REQ_OP_READ, c.gfp);
            if (bio)
                bio_put(bio);
        });
        EXPECT_EQ(bugs.count() - before, c.bugs) << "gfp " << c.gfp;
    }
}

TEST_F(blk_bio, bioset_exit_with_live_bio_reported) {
    struct bio_set bs;
    ASSERT_EQ(bioset_init(&bs, 1, 0, 0), 0);
    struct bio *bio = bio_alloc_bioset(nullptr, 0, REQ_OP_READ, GFP_KERNEL, &bs);
    blk_bug_counter bugs;
    expect_bugs(1);
    bioset_exit(&bs);
    EXPECT_EQ(bugs.count(), 1);
    bio->bi_pool = nullptr; // the set's pool is gone; free the memory by hand
    // The set was made with a front pad of 0, so the bio starts its memory block and its pointer
    // can go straight to kfree.
    kfree(bio);
}

TEST_F(blk_bio, bvec_iter_walks_segments_clipped_to_pages) {
    // Vectors: 512 bytes in page A at 3584 (ends at the page end), then 8 KiB
    // over an order-1 page B (two segments), then 1 KiB of page C.
    struct page *a = alloc_page(GFP_KERNEL), *b = alloc_pages(GFP_KERNEL, 1);
    struct page *c = alloc_page(GFP_KERNEL);
    struct bio *bio = bio_alloc(nullptr, 3, REQ_OP_READ, GFP_KERNEL);
    bio_add_page(bio, a, 512, 3584);
    bio_add_page(bio, b, 8192, 0);
    bio_add_page(bio, c, 1024, 0);
    bio->bi_iter.bi_sector = 100;

    struct seg {
        struct page *page;
        unsigned int len, off;
    };
    std::vector<seg> want = {{a, 512, 3584}, {b, 4096, 0}, {b + 1, 4096, 0}, {c, 1024, 0}};
    std::vector<seg> got;
    struct bio_vec bv;
    struct bvec_iter iter;
    // The walk uses its own copy of the iterator, so bi_iter is still at sector 100 for the
    // advance below.
    bio_for_each_segment(bv, bio, iter) got.push_back({bv.bv_page, bv.bv_len, bv.bv_offset});
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].page, want[i].page) << i;
        EXPECT_EQ(got[i].len, want[i].len) << i;
        EXPECT_EQ(got[i].off, want[i].off) << i;
    }

    // Advancing 2560 bytes: past vector 0 and 2048 bytes into vector 1.
    bio_advance(bio, 2560);
    // 2560 bytes are 5 sectors, so 100 becomes 105.
    EXPECT_EQ(bio->bi_iter.bi_sector, 105u);
    EXPECT_EQ(bio->bi_iter.bi_idx, 1u);
    EXPECT_EQ(bio->bi_iter.bi_bvec_done, 2048u);
    EXPECT_EQ(bio->bi_iter.bi_size, 512u + 8192 + 1024 - 2560);
    bv = bvec_iter_bvec(bio->bi_io_vec, bio->bi_iter);
    EXPECT_EQ(bv.bv_page, b);
    EXPECT_EQ(bv.bv_offset, 2048u);
    // Vector 1 still has 6144 bytes to go, but a segment ends with its page: 4096 - 2048 = 2048.
    EXPECT_EQ(bv.bv_len, 2048u);

    bio_put(bio);
    __free_page(a);
    __free_pages(b, 1);
    __free_page(c);
}

TEST_F(blk_bio, blk_status_errno_round_trip) {
    struct {
        blk_status_t status;
        int error;
    } cases[] = {{BLK_STS_OK, 0},
                 {BLK_STS_NOTSUPP, -EOPNOTSUPP},
                 {BLK_STS_IOERR, -EIO},
                 {BLK_STS_NOSPC, -ENOSPC}};
    for (auto c : cases) {
        EXPECT_EQ(blk_status_to_errno(c.status), c.error);
        EXPECT_EQ(errno_to_blk_status(c.error), c.status);
    }
    // An errno without a status of its own becomes a plain I/O error, so that direction loses
    // detail: -EINVAL would come back as -EIO.
    EXPECT_EQ(errno_to_blk_status(-EINVAL), BLK_STS_IOERR);
}

// Parent and children complete in every order the table gives; the parent's
// end_io runs once, after the last of them, with the first child error.
TEST_F(blk_chain, bio_chain_parent_completes_once_with_first_error) {
    struct {
        std::vector<int> order; // completion order; index 3 is the parent itself
        std::vector<blk_status_t> status;
        // The first error in completion order wins, not the first by index: with order 2, 3, 1, 0
        // child 2 brings BLK_STS_IOERR first, and the later BLK_STS_NOTSUPP of child 1 does not
        // replace it.
        blk_status_t want;
    } cases[] = {
        {{3, 0, 1, 2}, {0, 0, 0}, BLK_STS_OK},
        {{0, 1, 2, 3}, {0, BLK_STS_NOTSUPP, BLK_STS_IOERR}, BLK_STS_NOTSUPP},
        {{2, 3, 1, 0}, {0, BLK_STS_NOTSUPP, BLK_STS_IOERR}, BLK_STS_IOERR},
        {{1, 0, 3, 2}, {BLK_STS_IOERR, 0, 0}, BLK_STS_IOERR},
    };
    for (auto &c : cases) {
        endio_count done;
        struct bio *parent = blk_test_bio(nullptr, REQ_OP_WRITE, 0, 8, count_endio, &done);
        struct bio *children[3];
        for (int i = 0; i < 3; i++) {
            children[i] = blk_test_bio(nullptr, REQ_OP_WRITE, 0, 1);
            children[i]->bi_status = c.status[i];
            bio_chain(children[i], parent);
        }
        EXPECT_TRUE(bio_flagged(parent, BIO_CHAIN));
        // One count for the parent itself and one for each of its three children.
        EXPECT_EQ(atomic_read(&parent->__bi_remaining), 4);
        for (size_t k = 0; k < c.order.size(); k++) {
            EXPECT_EQ(done.calls.load(), 0) << "parent completed early, step " << k;
            bio_endio(c.order[k] == 3 ? parent : children[c.order[k]]);
        }
        EXPECT_EQ(done.calls.load(), 1);
        EXPECT_EQ(done.status, c.want);
        // Only the parent is left to put, since the end_io that bio_chain installs drops each
        // child as it completes.
        bio_put(parent);
    }
}

TEST_F(blk_chain, bio_chain_children_completing_in_interrupt_race_to_one_parent_endio) {
    constexpr int children_per_parent = 8, rounds = 200;
    struct irq_worker *workers[2] = {irq_worker_start("c0"), irq_worker_start("c1")};
    // Sized once and never grown: the parents hold pointers to the elements while the workers run.
    std::vector<endio_count> done(rounds);
    for (int r = 0; r < rounds; r++) {
        struct bio *parent =
            blk_test_bio(nullptr, REQ_OP_WRITE, 0, 8, count_endio_and_put, &done[r]);
        for (int i = 0; i < children_per_parent; i++) {
            struct bio *child = blk_test_bio(nullptr, REQ_OP_WRITE, 0, 1);
            // Child 5 goes to the second worker, so its error races with the successes completed
            // on the first.
            child->bi_status = i == 5 ? BLK_STS_IOERR : BLK_STS_OK;
            bio_chain(child, parent);
            irq_worker_post(workers[i % 2], [child] { bio_endio(child); });
        }
        // Posting the parent last keeps its own count outstanding while the loop chains more
        // children. Otherwise the early children could bring the count to zero and the parent
        // would complete, and be freed, halfway through.
        irq_worker_post(workers[r % 2], [parent] { bio_endio(parent); });
    }
    // The results are read only once both workers have stopped, as the checks need all posted
    // completions to have run.
    for (auto *w : workers)
        irq_worker_stop(w);
    for (auto &d : done) {
        EXPECT_EQ(d.calls.load(), 1);
        EXPECT_EQ(d.status, BLK_STS_IOERR);
    }
}

TEST_F(blk_split, bio_split_front_part_and_advanced_rest) {
    struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
    struct bio *bio = bio_alloc(nullptr, 2, REQ_OP_READ, GFP_KERNEL);
    bio_add_page(bio, pages[0], 4096, 0);
    bio_add_page(bio, pages[1], 4096, 0);
    bio->bi_iter.bi_sector = 1000;
    bio_set_flag(bio, BIO_REMAPPED);

    struct bio *split = bio_split(bio, 3, GFP_NOIO, &fs_bio_set);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->bi_iter.bi_sector, 1000u);
    EXPECT_EQ(bio_sectors(split), 3u);
    EXPECT_TRUE(bio_flagged(split, BIO_REMAPPED));
    EXPECT_EQ(split->bi_io_vec, bio->bi_io_vec) << "a split shares the vectors";
    // The bio had 16 sectors. The split takes 3, leaving 13 from sector 1003, which begin 3 * 512
    // = 1536 bytes into the first page with 2560 bytes of it left.
    EXPECT_EQ(bio->bi_iter.bi_sector, 1003u);
    EXPECT_EQ(bio_sectors(bio), 13u);
    struct bio_vec first = bvec_iter_bvec(bio->bi_io_vec, bio->bi_iter);
    EXPECT_EQ(first.bv_page, pages[0]);
    EXPECT_EQ(first.bv_offset, 1536u);
    EXPECT_EQ(first.bv_len, 2560u);

    endio_count done;
    bio->bi_end_io = count_endio;
    bio->bi_private = &done;
    // Chaining raises the count of the rest to 2, so its own bio_endio is not enough to finish it.
    bio_chain(split, bio);
    bio_endio(bio);
    EXPECT_EQ(done.calls.load(), 0) << "the parent waits for its split";
    bio_endio(split);
    EXPECT_EQ(done.calls.load(), 1);
    bio_put(bio);
    __free_page(pages[0]);
    __free_page(pages[1]);
}

TEST_F(blk_split, bio_split_bad_sector_counts_reported) {
    struct bio *bio = blk_test_bio(nullptr, REQ_OP_READ, 0, 8);
    blk_bug_counter bugs;
    // A split must leave something on both sides, so an 8-sector bio accepts 1 to 7. Each refusal
    // reports one bug and leaves the bio whole.
    for (int sectors : {0, -1, 8, 9}) {
        expect_bugs(1);
        EXPECT_EQ(bio_split(bio, sectors, GFP_NOIO, &fs_bio_set), nullptr) << sectors;
    }
    EXPECT_EQ(bugs.count(), 4);
    EXPECT_EQ(bio_sectors(bio), 8u);
    bio_put(bio);
}

TEST_F(blk_blkg, bio_associate_blkg_root_references_follow_bios) {
    blk_test_disk t(1000);
    struct blkcg_gq *root = t.disk->queue->root_blkg;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->q, t.disk->queue);
    EXPECT_EQ(blkg_model_refcount(root), 1);

    struct bio *bio = blk_test_bio(t.part(0), REQ_OP_READ, 0, 8);
    bio_associate_blkg_root(bio);
    bio_associate_blkg_root(bio); // charging twice holds one reference
    EXPECT_EQ(bio->bi_blkg, root);
    EXPECT_EQ(blkg_model_refcount(root), 2);
    struct bio *split = bio_split(bio, 4, GFP_NOIO, &fs_bio_set);
    EXPECT_EQ(split->bi_blkg, root);
    // The queue holds one reference, the bio one and the split one. The split was never chained,
    // so the test puts it itself.
    EXPECT_EQ(blkg_model_refcount(root), 3);
    bio_put(split);
    bio_put(bio);
    EXPECT_EQ(blkg_model_refcount(root), 1);
}
