// SPDX-License-Identifier: GPL-2.0
// The write path: which requests are copied first, waiting on blocks that
// are being copied or read, the copy reads and their completion, failures,
// and the change record of each forwarded write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "intercept_fixture.h"
#include "support/wait_for.h"

#include "driver/common/commands.h"
#include "driver/intercept/change_records.h"
#include "driver/intercept/cow_request.h"
#include "driver/intercept/cow_threads.h"
#include "driver/intercept/saved_sb.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "driver/store/store_map.h"
#include "platform/model/blkdev.h"
#include "platform/model/memory.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

namespace {

constexpr u64 SPB = 4096 / SECTOR_SIZE; // sectors per block

class cow_write : public InterceptTest {
  protected:
    void SetUp() override {
        InterceptTest::SetUp();
        ctl_ = open_control(); // keeps the change records
        ASSERT_GE(ctl_, 0);
    }
    void TearDown() override {
        sys_close(ctl_);
        InterceptTest::TearDown();
    }

    // Block 5 of a filled disk is being read for the snapshot, and a write of
    // it waits, with nothing read for it yet.
    template <class Write>
    void write_waiting_for_a_read(struct memdisk *md, struct cow_session *cs, Write *w) {
        spbm_set_bit(cs->reading, 5);
        w->start(memdisk_bdev(md, 1), 5 * SPB, block_data('n', 5));
        for (int i = 0; i < 1000; i++)
            schedule();
        EXPECT_FALSE(w->done());
        EXPECT_EQ(reads(md), 0u);
    }

    // Fills partition partno's first blocks with their pre-session contents.
    void fill(struct memdisk *md, sector_t part_start, u64 blocks) {
        for (u64 b = 0; b < blocks; b++) {
            std::string data = block_data('o', b);
            memdisk_write(md, part_start * SECTOR_SIZE + b * B, data.data(), B);
        }
    }

    std::string disk_block(struct memdisk *md, sector_t part_start, u64 b) {
        std::string s(B, '\0');
        memdisk_read(md, part_start * SECTOR_SIZE + b * B, s.data(), B);
        return s;
    }

    static std::string blocks(char c, u64 first, u64 n) {
        std::string s;
        for (u64 b = first; b < first + n; b++)
            s += block_data(c, b);
        return s;
    }

    // Every queued record, oldest first.
    std::vector<cru_entry_v2> records() {
        std::vector<cru_entry_v2> got(256);
        struct crr req = {};
        req.count = (s32)got.size();
        req.entries = (u64)(uintptr_t)got.data();
        handle_ioctlUnblockChangeRecords(0);
        long n = sys_ioctl(ctl_, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&req);
        got.resize(n < 0 ? 0 : (size_t)n);
        return got;
    }

    // The records by device and sector, those that continue one another
    // joined (overlapping ones stay apart).
    std::vector<cru_entry_v2> merged_records() { return merged(records()); }
    static std::vector<cru_entry_v2> merged(std::vector<cru_entry_v2> got) {
        std::vector<cru_entry_v2> merged;
        std::sort(got.begin(), got.end(), [](const cru_entry_v2 &a, const cru_entry_v2 &b) {
            return a.minor != b.minor ? a.minor < b.minor : a.sector < b.sector;
        });
        for (const cru_entry_v2 &r : got) {
            cru_entry_v2 *last = merged.empty() ? nullptr : &merged.back();
            if (last && last->minor == r.minor && last->sector + last->sectors == r.sector)
                last->sectors += r.sectors;
            else
                merged.push_back(r);
        }
        return merged;
    }

    // The records of one write of `sectors` from sector 0 that went to the disk
    // in pieces of at most `piece` sectors: each sector recorded once.
    static void expect_recorded_in_pieces(std::vector<cru_entry_v2> got, u64 sectors, u64 piece) {
        u64 recorded = 0;
        for (const cru_entry_v2 &r : got) {
            EXPECT_LE(r.sectors, piece) << r.sector;
            recorded += r.sectors;
        }
        EXPECT_EQ(recorded, sectors);
        got = merged(got);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sector, 0u);
        EXPECT_EQ(got[0].sectors, sectors);
    }

    static int bit(struct spbm *map, u64 b) { return spbm_check_bit(map, b); }

    // Waits until every copy of the session has completed.
    static void settle(struct cow_session *cs) {
        wait_for(
            [cs] {
                return get_users(cs) <=
                       (atomic_read(&cs->io_threads->threads[0]->attached) ? 1u : 0u);
            },
            "every copy of the session completed");
    }

    u64 reads(struct memdisk *md) { return memdisk_get_stats(md).reads; }

    int ctl_ = -1;
};

// A writer task whose write is still held back by the interception.
struct background_write {
    std::atomic<int> result{1};
    struct task_struct *task = nullptr;
    void start(struct block_device *bdev, u64 sector, std::string data) {
        task = platform_start_process("writer", nullptr, [this, bdev, sector, data] {
            result = test_write_sync(bdev, sector, data);
        });
    }
    bool done() const { return result.load() != 1; }
    // The write's result, or 1 when it never completed (a test failure).
    int join() {
        if (!wait_for([this] { return done(); }, "the held-back write completed"))
            return 1;
        platform_join_task(task);
        return result.load();
    }
};

} // namespace

TEST_F(cow_write, a_read_passes_unchanged_and_unrecorded) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 8);
    struct cow_session *cs = session(md, 1, true);
    std::string got;
    ASSERT_EQ(test_read_sync(memdisk_bdev(md, 1), 5 * SPB, B, &got), 0);
    EXPECT_EQ(got, block_data('o', 5));
    EXPECT_EQ(reads(md), 1u);
    EXPECT_EQ(bit(cs->cowed, 5), 0);
    EXPECT_TRUE(records().empty());
}

// Only the destination lets a write pass uncopied, and only for the session
// whose own store held that block at the freeze: the IO thread's writes
// elsewhere are copied like anybody's (a store on a device another session
// snapshots), and another session's store blocks are copied for this one.
struct store_write_case {
    const char *name;
    bool io_thread;     // the writer is a registered IO thread
    u64 block;          // written, in session 1's numbering
    bool second;        // a second session of the partition without a store
    bool copied_first;  // for session 1, whose store holds blocks 4..5
    bool copied_second; // for session 2
};

class cow_store_write : public cow_write, public ::testing::WithParamInterface<store_write_case> {
  protected:
    // Session cs's store: device blocks first..first+n-1 of its partition.
    static void give_store(struct cow_session *cs, u64 first, u64 n) {
        struct store_map *map = new_store_map(1, n * B, B);
        ASSERT_NE(map, nullptr);
        map->by_file[0] = {0, first * B, n * B};
        ASSERT_EQ(store_map_check(map, P_LEN * SECTOR_SIZE), 0);
        cs->store_map = map;
    }
};

TEST_P(cow_store_write, only_the_sessions_own_store_blocks_pass_uncopied) {
    const store_write_case &c = GetParam();
    struct memdisk *md = make_disk();
    fill(md, P1_START, 8);
    struct cow_session *first = session(md, 1, false, 1);
    struct cow_session *second = c.second ? session(md, 1, false, 2) : nullptr;
    give_store(first, 4, 2);
    std::atomic<int> result{1};
    platform_run_process("vskbackup", nullptr, [&] {
        if (c.io_thread) {
            ASSERT_EQ(add_cow_thread(), 0);
        }
        result = test_write_sync(memdisk_bdev(md, 1), c.block * SPB, block_data('n', c.block));
        if (c.io_thread)
            remove_cow_thread();
    });
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(disk_block(md, P1_START, c.block), block_data('n', c.block));
    settle(first);
    EXPECT_EQ(bit(first->cowed, c.block), c.copied_first ? 1 : 0);
    if (second) {
        settle(second);
        EXPECT_EQ(bit(second->cowed, c.block), c.copied_second ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    by, cow_store_write,
    ::testing::Values(store_write_case{"own_store_block", true, 5, false, false, false},
                      store_write_case{"own_store_block_by_any_writer", false, 4, false, false,
                                       false},
                      store_write_case{"io_thread_write_elsewhere", true, 6, false, true, false},
                      store_write_case{"another_sessions_store_block", true, 5, true, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Blocks 5..7 with 6 saved already: 5 and 7 are copied, the write waits for
// both copies and is then recorded once for its whole range.
TEST_F(cow_write, a_write_copies_the_unsaved_blocks_it_covers_then_goes_on) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1, true);
    serve(cs);
    spbm_set_bit(cs->cowed, 6);

    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 5 * SPB, blocks('n', 5, 3)), 0);
    EXPECT_EQ(reads(md), 2u);
    for (u64 b = 5; b < 8; b++) {
        EXPECT_EQ(disk_block(md, P1_START, b), block_data('n', b)) << b;
        EXPECT_EQ(bit(cs->cowed, b), 1) << b;
        EXPECT_EQ(bit(cs->copying, b), 0) << b;
    }
    EXPECT_EQ(read_store_block(cs, 5), block_data('o', 5));
    EXPECT_EQ(read_store_block(cs, 7), block_data('o', 7));
    std::vector<cru_entry_v2> got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sector, 5 * SPB);
    EXPECT_EQ(got[0].sectors, 3 * SPB);
    EXPECT_EQ(got[0].minor, (u64)MINOR(memdisk_devt(md, 1)));

    // A rewrite of saved blocks copies nothing more.
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 5 * SPB, blocks('m', 5, 3)), 0);
    EXPECT_EQ(reads(md), 2u);
    EXPECT_EQ(records().size(), 1u);
}

// Zeroing and discards carry no pages: the interception saves the blocks
// they cover, unsaved and saved alike, and passes them on as any write, with
// a change record, without looking for pages they do not have.
TEST_F(cow_write, writes_without_pages_copy_their_blocks_first) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1, true);
    serve(cs);
    struct {
        enum req_op op;
        u64 first; // blocks 2 each
    } cases[] = {{REQ_OP_WRITE_ZEROES, 2}, {REQ_OP_DISCARD, 8}, {REQ_OP_WRITE_ZEROES, 2}};
    for (const auto &c : cases) {
        struct bio *bio = bio_alloc(memdisk_bdev(md, 1), 0, c.op, GFP_KERNEL);
        bio->bi_iter.bi_sector = c.first * SPB;
        bio->bi_iter.bi_size = 2 * B;
        ASSERT_EQ(submit_bio_wait(bio), 0) << c.op;
        bio_put(bio);
        for (u64 b = c.first; b < c.first + 2; b++) {
            EXPECT_EQ(disk_block(md, P1_START, b), std::string(B, '\0')) << b;
            EXPECT_EQ(read_store_block(cs, b), block_data('o', b)) << b;
        }
        EXPECT_EQ(records().size(), 1u) << c.op;
    }
    EXPECT_EQ(reads(md), 4u) << "the second zeroing found its blocks saved";
}

TEST_F(cow_write, the_ranges_a_write_touches) {
    struct memdisk *md = make_disk(true, "sdb", {{P1_START, P_LEN}, {P2_START, P_LEN}});
    struct cow_session *cs = session(md, 1);
    struct {
        struct block_device *bdev;
        u64 sector;
        u32 bytes;
        std::vector<u64> copied;
    } cases[] = {
        {memdisk_bdev(md, 1), 20 * SPB + 4, B, {20, 21}},          // mid-block into the next
        {memdisk_bdev(md, 1), 30 * SPB, 512, {30}},                // one sector
        {memdisk_bdev(md, 1), (P_LEN / SPB - 1) * SPB, B, {1023}}, // the last block
        {memdisk_bdev(md, 2), 0, B, {}},                           // just past the device
        {memdisk_bdev(md, 2), SPB, B, {}},
    };
    for (const auto &c : cases) {
        u64 before = reads(md);
        ASSERT_EQ(test_write_sync(c.bdev, c.sector, std::string(c.bytes, 'n')), 0);
        settle(cs);
        EXPECT_EQ(reads(md) - before, c.copied.size()) << c.sector;
        for (u64 b : c.copied)
            EXPECT_EQ(bit(cs->cowed, b), 1) << b;
    }
    EXPECT_EQ(bit(cs->cowed, 1024), 0);
    EXPECT_TRUE(is_valid_session(cs));
}

// A device that ends inside its last block: the copy reads what is there and
// stores zeros for the rest.
TEST_F(cow_write, the_last_block_of_a_device_that_ends_inside_it) {
    struct memdisk *md = make_disk(false, "sda", {{P1_START, P_LEN + 4}});
    std::string old(2048, 'o');
    memdisk_write(md, (P1_START + P_LEN) * SECTOR_SIZE, old.data(), old.size());
    struct cow_session *cs = session(md, 1);
    serve(cs);
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), P_LEN, std::string(2048, 'n')), 0);
    settle(cs);
    EXPECT_TRUE(is_valid_session(cs));
    EXPECT_EQ(read_store_block(cs, P_LEN / SPB), old + std::string(2048, '\0'));
}

TEST_F(cow_write, a_block_claimed_by_another_write_is_waited_for_not_copied) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1);
    spbm_set_bit(cs->copying, 5); // another request's copy under way

    background_write w;
    w.start(memdisk_bdev(md, 1), 5 * SPB, blocks('n', 5, 2));
    // Block 6 is this write's own to copy.
    ASSERT_TRUE(wait_for([&] { return bit(cs->cowed, 6) == 1; }, "block 6 was copied"));
    for (int i = 0; i < 100; i++)
        schedule();
    EXPECT_FALSE(w.done());
    EXPECT_EQ(disk_block(md, P1_START, 5), block_data('o', 5));

    spbm_set_bit(cs->cowed, 5); // what the other copy's completion does
    spbm_unset_bit(cs->copying, 5);
    EXPECT_EQ(w.join(), 0);
    EXPECT_EQ(reads(md), 1u);
    EXPECT_EQ(disk_block(md, P1_START, 5), block_data('n', 5));
}

// The write sleeps on the session's queue while the copy is under way,
// rather than coming round again for session_list_lock, and the copy's end
// wakes it.
TEST_F(cow_write, a_write_waiting_for_a_copy_sleeps_until_the_copy_ends) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1);
    spbm_set_bit(cs->copying, 5);

    background_write w;
    w.start(memdisk_bdev(md, 1), 5 * SPB, block_data('n', 5));
    // Looked at under the queue's lock.
    wait_queue_head_t *queue = block_wait_queue(cs, 5);
    ASSERT_TRUE(wait_for(
        [queue] {
            unsigned long flags;
            spin_lock_irqsave(&queue->lock, flags);
            bool sleeping = !list_empty(&queue->head);
            spin_unlock_irqrestore(&queue->lock, flags);
            return sleeping;
        },
        "the write slept"));
    EXPECT_FALSE(w.done());
    EXPECT_EQ(down_trylock(&session_list_lock), 0); // nobody comes round for it
    up(&session_list_lock);

    spbm_set_bit(cs->cowed, 5);
    spbm_unset_bit(cs->copying, 5);
    wake_block_waiters(cs, 5, 1); // as the copy's completion does
    EXPECT_EQ(w.join(), 0);
    EXPECT_EQ(reads(md), 0u);
    EXPECT_EQ(disk_block(md, P1_START, 5), block_data('n', 5));
}

// A bio-based disk's request holds its queue entry throughout: its write does
// not sleep on the block, which a freeze waiting for that entry could hold
// up for ever, but comes round again until the copy ended.
TEST_F(cow_write, a_write_of_a_bio_based_disk_comes_round_while_the_copy_runs) {
    struct memdisk *md = make_disk(true, "sdb");
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1);
    spbm_set_bit(cs->copying, 5);

    background_write w;
    w.start(memdisk_bdev(md, 1), 5 * SPB, block_data('n', 5));
    for (int i = 0; i < 1000; i++)
        schedule();
    EXPECT_FALSE(w.done());
    wait_queue_head_t *queue = block_wait_queue(cs, 5);
    unsigned long flags;
    spin_lock_irqsave(&queue->lock, flags);
    EXPECT_TRUE(list_empty(&queue->head));
    spin_unlock_irqrestore(&queue->lock, flags);

    spbm_set_bit(cs->cowed, 5);
    spbm_unset_bit(cs->copying, 5);
    EXPECT_EQ(w.join(), 0);
    EXPECT_EQ(disk_block(md, P1_START, 5), block_data('n', 5));
}

TEST_F(cow_write, a_block_being_read_for_the_snapshot_is_waited_for) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1);
    background_write w;
    write_waiting_for_a_read(md, cs, &w);

    spbm_unset_bit(cs->reading, 5);
    EXPECT_EQ(w.join(), 0);
    EXPECT_EQ(reads(md), 1u);
    settle(cs);
    EXPECT_EQ(bit(cs->cowed, 5), 1);
}

// A session that fails while a write waits for one of its blocks holds the
// write back no longer, though the block stays busy.
TEST_F(cow_write, a_waiting_write_goes_on_once_its_session_fails) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1);
    background_write w;
    write_waiting_for_a_read(md, cs, &w);

    invalidate_session(cs, VSK_REASON_FILE_ERROR);
    EXPECT_EQ(w.join(), 0);
    EXPECT_EQ(bit(cs->reading, 5), 1);
    EXPECT_EQ(disk_block(md, P1_START, 5), block_data('n', 5));
    spbm_unset_bit(cs->reading, 5);
}

TEST_F(cow_write, two_sessions_of_one_partition_each_get_a_copy) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *a = session(md, 1, false, 1), *b = session(md, 1, false, 2);
    serve(a);
    serve(b);
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 9 * SPB, block_data('n', 9)), 0);
    EXPECT_EQ(reads(md), 2u);
    EXPECT_EQ(read_store_block(a, 9), block_data('o', 9));
    EXPECT_EQ(read_store_block(b, 9), block_data('o', 9));
}

TEST_F(cow_write, an_empty_flush_touches_no_block_and_is_recorded_with_no_sectors) {
    struct memdisk *md = make_disk();
    struct cow_session *cs = session(md, 1, true);
    // To the whole disk: an empty request is not moved by a partition's offset.
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 0), P1_START + 5 * SPB, "", REQ_PREFLUSH), 0);
    EXPECT_EQ(reads(md), 0u);
    EXPECT_EQ(bit(cs->copying, 5), 0);
    std::vector<cru_entry_v2> got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sector, 5 * SPB);
    EXPECT_EQ(got[0].sectors, 0u);
}

// A write-zeroes request (blkdev_issue_zeroout, as ext4's lazy inode-table
// initialisation sends) has a size but no pages: the interception must not
// look at pages it does not have, and the blocks it overwrites are saved.
TEST_F(cow_write, a_write_zeroes_request_without_pages_is_copied_first) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1, true);
    serve(cs);
    struct bio *bio = bio_alloc(memdisk_bdev(md, 1), 0, REQ_OP_WRITE_ZEROES, GFP_KERNEL);
    bio->bi_iter.bi_sector = 3 * SPB;
    bio->bi_iter.bi_size = 2 * SPB * SECTOR_SIZE;
    EXPECT_EQ(submit_bio_wait(bio), 0);
    bio_put(bio);
    EXPECT_EQ(read_store_block(cs, 3), block_data('o', 3));
    EXPECT_EQ(read_store_block(cs, 4), block_data('o', 4));
    EXPECT_EQ(disk_block(md, P1_START, 3), std::string(SPB * SECTOR_SIZE, '\0'));
    std::vector<cru_entry_v2> got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sector, 3 * SPB);
    EXPECT_EQ(got[0].sectors, 2 * SPB);
}

// On a disk without a write cache the block layer ends an empty flush before
// it reaches the interception (and so before any record), as the kernel's
// submit_bio_noacct does.
TEST_F(cow_write, an_empty_flush_to_a_disk_without_write_cache_is_not_seen) {
    memdisk_options opts;
    opts.size_bytes = 16 << 20;
    opts.partitions = {{P1_START, P_LEN}, {P2_START, P_LEN}};
    opts.write_cache = false;
    struct memdisk *md = make_disk_with(opts);
    session(md, 1, true);
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 0), P1_START + 5 * SPB, "", REQ_PREFLUSH), 0);
    EXPECT_EQ(memdisk_get_stats(md).writes, 0u);
    EXPECT_EQ(records().size(), 0u);
}

// A block claims more than one pass can remember: later passes claim the rest.
TEST_F(cow_write, a_write_of_more_blocks_than_one_pass_claims) {
    struct memdisk *md = make_disk();
    const u64 n = 3 * COW_CLAIMS_PER_PASS + 5;
    fill(md, P1_START, n);
    struct cow_session *cs = session(md, 1, true);
    serve(cs);
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 0, blocks('n', 0, n)), 0);
    EXPECT_EQ(reads(md), n);
    for (u64 b = 0; b < n; b++)
        EXPECT_EQ(read_store_block(cs, b), block_data('o', b)) << b;
    EXPECT_EQ(records().size(), 1u);
}

// The disk takes two blocks a request: its own path would cut the write and
// send the rest back through the interception. Each piece is recorded once,
// as it goes to the disk, and the old contents are saved once. A rewrite of
// saved blocks, which finds its sessions and trackers without the session
// list's lock, is cut alike and copies nothing.
TEST_F(cow_write, a_write_longer_than_the_disk_takes_is_recorded_once_piece_by_piece) {
    const u64 n = 7;
    for (bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "rewrite of saved blocks" : "first write");
        memdisk_options opts;
        opts.name = saved ? "sdb" : "sda";
        opts.size_bytes = 16 << 20;
        opts.partitions = {{P1_START, P_LEN}, {P2_START, P_LEN}};
        opts.max_hw_sectors = 2 * SPB;
        struct memdisk *md = make_disk_with(opts);
        fill(md, P1_START, n);
        struct cow_session *cs = session(md, 1, true);
        for (u64 b = 0; saved && b < n; b++)
            spbm_set_bit(cs->cowed, b);
        serve(cs);
        ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 0, blocks('n', 0, n)), 0);
        EXPECT_EQ(reads(md), saved ? 0 : n);
        for (u64 b = 0; b < n; b++) {
            if (!saved) {
                EXPECT_EQ(read_store_block(cs, b), block_data('o', b)) << b;
            }
            EXPECT_EQ(disk_block(md, P1_START, b), block_data('n', b)) << b;
        }
        expect_recorded_in_pieces(records(), n * SPB, 2 * SPB);
        EXPECT_EQ(stop(cs), 0);
    }
}

// Unsaved blocks scattered between saved ones make more runs than a pass
// keeps: later passes claim the rest, and no saved block is read again.
TEST_F(cow_write, a_write_of_scattered_unsaved_blocks_takes_several_passes) {
    struct memdisk *md = make_disk();
    const u64 n = 4 * COW_CLAIM_RUNS + 3;
    fill(md, P1_START, n);
    struct cow_session *cs = session(md, 1, true);
    for (u64 b = 0; b < n; b += 2)
        spbm_set_bit(cs->cowed, b);
    serve(cs);
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 0, blocks('n', 0, n)), 0);
    EXPECT_EQ(reads(md), n / 2);
    for (u64 b = 1; b < n; b += 2)
        EXPECT_EQ(read_store_block(cs, b), block_data('o', b)) << b;
    EXPECT_EQ(records().size(), 1u);
}

// With nobody serving the queue the completed copies wait there, in the form
// the IO thread expects, and every block is saved, not being copied.
TEST_F(cow_write, copy_block_endIO_queues_the_copy_as_a_store_write) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1);
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 3 * SPB, blocks('n', 3, 2)), 0);
    settle(cs);
    struct io_thread *t = cs->io_threads->threads[0];
    ASSERT_EQ(atomic_read(&t->bio_list_count), 2);
    std::set<u64> queued; // the copies complete in any order
    for (struct bio *bio = t->bio_list; bio; bio = bio->bi_next) {
        u64 b = bio->bi_iter.bi_sector / SPB;
        queued.insert(b);
        EXPECT_EQ(bio->bi_opf, (blk_opf_t)REQ_OP_WRITE);
        EXPECT_EQ(bio->bi_iter.bi_sector % SPB, 0u);
        EXPECT_EQ(bio->bi_iter.bi_size, B);
        EXPECT_EQ(bio->bi_iter.bi_idx, 0u);
        EXPECT_EQ(bio->bi_end_io, write_block_endIO);
        EXPECT_EQ(bio->bi_private, nullptr);
        EXPECT_EQ(bio->bi_blkg, memdisk_bdev(md, 1)->bd_queue->root_blkg);
        EXPECT_TRUE(std::string((char *)page_address(bio->bi_io_vec[0].bv_page), B) ==
                    block_data('o', b))
            << b;
        EXPECT_EQ(bit(cs->cowed, b), 1);
        EXPECT_EQ(bit(cs->copying, b), 0);
        if (!bio->bi_next) {
            EXPECT_EQ(t->bio_list_tail, bio);
        }
    }
    EXPECT_EQ(queued, (std::set<u64>{3, 4}));
    EXPECT_EQ(get_users(cs), 0u);
    // The stop fails them; write_block_endIO frees their pages (the leak check).
}

TEST_F(cow_write, a_copy_read_that_fails_fails_the_session_not_the_write) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1, true);
    memdisk_fail_next(md, 0, 1);
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 5 * SPB, block_data('n', 5)), 0);
    settle(cs);
    EXPECT_EQ(disk_block(md, P1_START, 5), block_data('n', 5));
    EXPECT_FALSE(is_valid_session(cs));
    EXPECT_STREQ(cs->error_msg, VSK_REASON_COPY_BLOCK_ENDIO_READ_ERROR);
    expect_log(3, "vsk: ERROR: COPY_BIO: Failed to read block 5 for copy, status 10.");
    EXPECT_EQ(atomic_read(&cs->io_threads->threads[0]->bio_list_count), 0);
    EXPECT_EQ(bit(cs->cowed, 5), 0);
    EXPECT_EQ(bit(cs->copying, 5), 0);
    EXPECT_EQ(records().size(), 1u);

    // Nothing more is copied for the failed session.
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 6 * SPB, block_data('n', 6)), 0);
    EXPECT_EQ(reads(md), 1u);
}

TEST_F(cow_write, a_copy_that_cannot_be_issued_fails_the_session_not_the_write) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1);
    // The copying bit's page is there already, so only the copy's page is missing.
    spbm_set_bit(cs->copying, 100);
    spbm_set_bit(cs->copying, 101);
    spbm_unset_bit(cs->copying, 101);
    int result = test_write_sync_armed(memdisk_bdev(md, 1), 5 * SPB, block_data('n', 5),
                                       [] { memory_fail_kind("page"); });
    memory_fail_clear();
    EXPECT_EQ(result, 0);
    expect_log(3, "vsk: ERROR: COPY_BIO: Failed to allocate page!");
    EXPECT_STREQ(cs->error_msg, VSK_REASON_COW_REQ_COWED_SET_BIT);
    EXPECT_EQ(disk_block(md, P1_START, 5), block_data('n', 5));
    EXPECT_EQ(reads(md), 0u);
    spbm_unset_bit(cs->copying, 100);
}

TEST_F(cow_write, a_block_that_cannot_be_claimed_fails_the_session_not_the_write) {
    struct memdisk *md = make_disk();
    struct cow_session *cs = session(md, 1);
    // The copying bitmap has no list for the block's region.
    int result = test_write_sync_armed(memdisk_bdev(md, 1), 5 * SPB, block_data('n', 5),
                                       [] { memory_fail_kind("kmalloc"); });
    memory_fail_clear();
    EXPECT_EQ(result, 0);
    expect_log(3, "vsk: ERROR: Failed to set cow bit!");
    EXPECT_STREQ(cs->error_msg, VSK_REASON_COW_REQ_COPYING_SET_BIT);
    EXPECT_EQ(reads(md), 0u);
}

// Should the routine go missing after the mapping, a request fails instead
// of going on: the table keeps a routine, since a submitter that chose it
// loads it again after entering the queue. The line comes once.
TEST_F(cow_write, a_request_without_a_routine_to_go_to_fails_and_the_table_keeps_its_routine) {
    struct memdisk *md = make_disk();
    down(&workLock);
    struct saved_sb *c = get_ssb(memdisk_disk(md));
    ASSERT_EQ(set_sb(c, memdisk_bdev(md, 1), cow_request), 0);
    up(&workLock);
    default_request_fn = nullptr;

    const std::string line =
        "vsk: ERROR: failed to get default request fn for device, incrementals would fail";
    EXPECT_NE(test_write_sync(memdisk_bdev(md, 1), 8, block_data('n', 1)), 0);
    EXPECT_NE(disk_block(md, P1_START, 1), block_data('n', 1));
    EXPECT_EQ(log_count(3, line), 1);
    EXPECT_EQ(c->fops->submit_bio, &cow_request);
    EXPECT_TRUE(memdisk_bdev(md, 1)->bd_has_submit_bio);

    // The resting table's routine, which a kernel that dispatches by the
    // table still calls, fails it as well and stays.
    down(&workLock);
    EXPECT_EQ(unset_sb(c), 0);
    up(&workLock);
    blk_model_set_dispatch(BLK_DISPATCH_BY_TABLE);
    EXPECT_NE(test_write_sync(memdisk_bdev(md, 1), 16, block_data('n', 2)), 0);
    blk_model_set_dispatch(BLK_DISPATCH_BY_MARK);
    EXPECT_EQ(c->fops->submit_bio, &pass_request);
    EXPECT_EQ(log_count(3, line), 1);

    default_request_fn = blk_mq_submit_bio;
    down(&workLock);
    put_ssb(c);
    up(&workLock);
}

TEST_F(cow_write, current_outstanding_writes_counts_pending_writes) {
    EXPECT_EQ(current_outstanding_writes(), 0);
    struct bio w1 = {}, w2 = {}, r = {}, d = {};
    w1.bi_opf = REQ_OP_WRITE;
    w2.bi_opf = REQ_OP_WRITE | REQ_FUA;
    d.bi_opf = REQ_OP_DISCARD;
    r.bi_opf = REQ_OP_READ;
    struct bio_list lists[2];
    bio_list_init(&lists[0]);
    bio_list_init(&lists[1]);
    bio_list_add(&lists[1], &w2); // pending before: not counted
    current->bio_list = lists;
    EXPECT_EQ(current_outstanding_writes(), 0);
    bio_list_add(&lists[0], &w1);
    bio_list_add(&lists[0], &r);
    bio_list_add(&lists[0], &d);
    EXPECT_EQ(current_outstanding_writes(), 2);
    current->bio_list = nullptr;
}

// A write at the first sector of partition 2 also lies on the end of
// partition 1, which the range tests take in. When partition 2 is tracked
// too, its own change tracking records the write, with partition 2's numbers:
// the agent of partition 1 would otherwise get a range past its device's end,
// and the agent of partition 2 would never hear of the write.
TEST_F(cow_write, a_write_at_the_start_of_the_next_partition_is_recorded_for_that_one) {
    struct memdisk *md = make_disk();
    // Both partitions tracked, partition 1 first on the list.
    for (int partno : {1, 2})
        stop(session(md, partno, true, partno));
    struct {
        const char *name;
        bool sessions; // sessions of both partitions running, or change tracking alone
    } cases[] = {{"tracking alone", false}, {"with sessions", true}};
    for (const auto &c : cases) {
        std::vector<struct cow_session *> running;
        if (c.sessions) {
            for (int partno : {1, 2}) {
                running.push_back(session(md, partno, true, partno));
                serve(running.back());
            }
        }
        ASSERT_EQ(test_write_sync(memdisk_bdev(md, 2), 0, block_data('n', 0)), 0);
        std::vector<cru_entry_v2> got = records();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].minor, (u64)MINOR(memdisk_devt(md, 2))) << c.name;
        EXPECT_EQ(got[0].sector, 0u) << c.name;
        EXPECT_EQ(got[0].sectors, SPB) << c.name;
        for (struct cow_session *cs : running)
            stop(cs);
    }
}

// A write of the whole disk that begins before a snapshotted partition and
// runs into it overwrites the partition's first blocks: they are copied
// first like those of any other write.
TEST_F(cow_write, a_whole_disk_write_running_into_the_partition_copies_its_blocks) {
    struct memdisk *md = make_disk();
    fill(md, P2_START, 4);
    struct cow_session *cs = session(md, 2);
    serve(cs);
    // The last block before partition 2 and its first two.
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 0), P2_START - SPB, blocks('n', 0, 3)), 0);
    settle(cs);
    ASSERT_EQ(bit(cs->cowed, 0), 1);
    ASSERT_EQ(bit(cs->cowed, 1), 1);
    EXPECT_EQ(bit(cs->cowed, 2), 0);
    EXPECT_TRUE(read_store_block(cs, 0) == block_data('o', 0));
    EXPECT_TRUE(read_store_block(cs, 1) == block_data('o', 1));
    EXPECT_TRUE(is_valid_session(cs));
}

// A write of the whole disk across a partition's end: the session of the
// partition saves its last block and reads nothing beyond the partition.
TEST_F(cow_write, a_whole_disk_write_across_the_partition_end_copies_only_its_blocks) {
    struct memdisk *md = make_disk();
    const u64 last = P_LEN / SPB - 1;
    fill(md, P1_START, last + 1);
    struct cow_session *cs = session(md, 1);
    serve(cs);
    u64 reads_before = reads(md);
    // The last block of partition 1 and the first two of partition 2.
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 0), P1_START + P_LEN - SPB, blocks('n', 0, 3)), 0);
    settle(cs);
    EXPECT_EQ(bit(cs->cowed, last), 1);
    EXPECT_NE(bit(cs->cowed, last + 1), 1);
    EXPECT_NE(bit(cs->copying, last + 1), 1);
    EXPECT_EQ(reads(md) - reads_before, 1u);
    EXPECT_TRUE(read_store_block(cs, last) == block_data('o', last));
    EXPECT_TRUE(is_valid_session(cs));
}

// More sessions hold one write than a request's node slots: the first write
// of a block is copied for each, and its rewrite, whose sessions do not fit
// the slots of the path without the lock, goes on by the locked path.
TEST_F(cow_write, a_write_held_by_more_sessions_than_node_slots_is_copied_for_each) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 8);
    std::vector<struct cow_session *> all;
    for (s32 id = 1; id <= SESSION_NODE_SLOTS + 1; id++) {
        all.push_back(session(md, 1, id == 1, id));
        serve(all.back());
    }
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 3 * SPB, block_data('n', 3)), 0);
    for (struct cow_session *cs : all) {
        settle(cs);
        EXPECT_EQ(bit(cs->cowed, 3), 1) << cs->session_id;
        EXPECT_TRUE(read_store_block(cs, 3) == block_data('o', 3)) << cs->session_id;
    }
    u64 reads_before = reads(md);
    ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 3 * SPB, block_data('r', 3)), 0);
    EXPECT_EQ(reads(md), reads_before);
    EXPECT_TRUE(disk_block(md, P1_START, 3) == block_data('r', 3));
    std::vector<cru_entry_v2> got = records();
    EXPECT_EQ(got.size(), 2u);
    for (struct cow_session *cs : all)
        EXPECT_TRUE(is_valid_session(cs)) << cs->session_id;
}

// Change tracking takes every write whose range lies partly on its device,
// whatever the write's first sector: a write of the whole disk that begins
// before a partition, or one across the end of one partition into the next.
// Each tracker of such a device (the whole disk and its partition both, say)
// records the part that lies on its device, in its device's own sectors, with
// change tracking alone and with the snapshots running alike.
TEST_F(cow_write, every_tracker_holding_part_of_a_write_records_its_part) {
    struct want {
        int partno;
        u64 sector;
        u64 sectors;
    };
    struct {
        const char *name;
        std::vector<int> tracked; // partitions with change tracking, in list order
        int written;              // the device written
        u64 sector;               // on that device
        u64 blocks;
        std::vector<want> records; // by minor
    } cases[] = {
        {"whole-disk write into partition 2", {2}, 0, P2_START - SPB, 3, {{2, 0, 2 * SPB}}},
        {"whole-disk write across partitions 1 and 2",
         {1, 2},
         0,
         P2_START - SPB,
         2,
         {{1, P_LEN - SPB, SPB}, {2, 0, SPB}}},
        {"partition write with its whole disk tracked too",
         {0, 1},
         1,
         5 * SPB,
         1,
         {{0, P1_START + 5 * SPB, SPB}, {1, 5 * SPB, SPB}}},
    };
    int disk_no = 0;
    for (const auto &c : cases) {
        for (bool running : {false, true}) {
            std::string trace = std::string(c.name) + (running ? ", snapshots running" : "");
            std::string name = "sd" + std::string(1, (char)('c' + disk_no++));
            struct memdisk *md = make_disk(false, name.c_str());
            std::vector<struct cow_session *> sessions;
            s32 id = 1;
            for (int partno : c.tracked)
                sessions.push_back(session(md, partno, true, id++));
            for (struct cow_session *cs : sessions) {
                if (running)
                    serve(cs);
                else
                    stop(cs); // its change tracking stays
            }
            ASSERT_EQ(
                test_write_sync(memdisk_bdev(md, c.written), c.sector, blocks('n', 0, c.blocks)), 0)
                << trace;
            std::vector<cru_entry_v2> got = records();
            std::sort(got.begin(), got.end(), [](const cru_entry_v2 &a, const cru_entry_v2 &b) {
                return a.minor < b.minor;
            });
            EXPECT_EQ(got.size(), c.records.size()) << trace;
            for (size_t i = 0; i < got.size() && i < c.records.size(); i++) {
                EXPECT_EQ(got[i].minor, (u64)MINOR(memdisk_devt(md, c.records[i].partno))) << trace;
                EXPECT_EQ(got[i].sector, c.records[i].sector) << trace;
                EXPECT_EQ(got[i].sectors, c.records[i].sectors) << trace;
            }
            if (running)
                for (struct cow_session *cs : sessions)
                    stop(cs);
        }
    }
}

// A session of the whole disk sees the writes made through its partitions,
// whatever their numbers (an NVMe disk's lie outside the disk's minors): each
// partition's device is told to take the interception while the disk is
// mapped, and told again to take the disk's own path once the last mapping
// (here the change tracking's, at the unload) went; one added meanwhile
// copies the whole disk's mark as it is created.
TEST_F(cow_write, a_whole_disk_session_copies_and_records_writes_through_its_partitions) {
    const u64 first = P1_START * SECTOR_SIZE / B, second = P2_START * SECTOR_SIZE / B;
    std::vector<struct memdisk *> disks;
    for (bool ext_devt : {false, true}) {
        memdisk_options opts;
        opts.name = ext_devt ? "nvme0n1" : "sda";
        opts.size_bytes = 16 << 20;
        opts.partitions = {{P1_START, P_LEN}, {P2_START, P_LEN}};
        opts.ext_devt = ext_devt;
        struct memdisk *md = make_disk_with(opts);
        fill(md, 0, (P2_START + P_LEN) * SECTOR_SIZE / B);
        struct cow_session *whole = session(md, 0, true, ext_devt ? 2 : 1);
        serve(whole);
        for (int partno = 0; partno <= 2; partno++)
            EXPECT_TRUE(memdisk_bdev(md, partno)->bd_has_submit_bio) << ext_devt << partno;
        ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), 0, block_data('n', first)), 0);
        ASSERT_EQ(test_write_sync(memdisk_bdev(md, 2), SPB, block_data('n', second + 1)), 0);
        settle(whole);
        EXPECT_EQ(bit(whole->cowed, first), 1) << ext_devt;
        EXPECT_EQ(bit(whole->cowed, second + 1), 1) << ext_devt;
        EXPECT_EQ(bit(whole->cowed, second), 0) << ext_devt;
        std::vector<cru_entry_v2> got = merged_records();
        ASSERT_EQ(got.size(), 2u) << ext_devt;
        for (const cru_entry_v2 &r : got)
            EXPECT_EQ(r.minor, (u64)MINOR(memdisk_devt(md, 0))) << ext_devt;
        EXPECT_EQ(got[0].sector, P1_START) << ext_devt;
        EXPECT_EQ(got[1].sector, P2_START + SPB) << ext_devt;
        struct block_device *added =
            blk_model_add_partition(memdisk_disk(md), 3, P2_START + P_LEN, 8);
        ASSERT_NE(added, nullptr);
        EXPECT_TRUE(added->bd_has_submit_bio) << ext_devt;
        stop(whole);
        EXPECT_TRUE(memdisk_bdev(md, 1)->bd_has_submit_bio) << ext_devt;
        disks.push_back(md);
    }
    EXPECT_EQ(MAJOR(memdisk_devt(disks[1], 1)), 259u);
    EXPECT_EQ(ioctl_control(IOCTL_UNLOAD, nullptr), 0);
    for (struct memdisk *md : disks)
        for (int partno = 0; partno <= 3; partno++)
            EXPECT_FALSE(memdisk_bdev(md, partno)->bd_has_submit_bio) << partno;
}

// Whose pages a write carries never lets it pass: a write made wholly of a
// store's page cache (its writeback, or O_DIRECT from a mapping of it, or a
// splice) is copied and recorded as any other, wherever it lands. Only the
// destination, a block of the session's own store, counts.
TEST_F(cow_write, a_write_of_store_pages_is_copied_as_any_other) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 16);
    struct cow_session *cs = session(md, 1, true);
    serve(cs);
    struct address_space store = {}, other = {};
    const struct {
        const char *name;
        struct address_space *pages[2];
    } cases[] = {
        {"the store's pages", {&store, &store}},
        {"a store page and an anonymous one", {&store, nullptr}},
        {"a store page and another file's", {&store, &other}},
        {"another file's pages", {&other, &other}},
    };
    u64 block = 2;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        struct bio *bio = bio_alloc(memdisk_bdev(md, 1), 2, REQ_OP_WRITE, GFP_KERNEL);
        for (struct address_space *m : k.pages) {
            struct page *page = alloc_page(GFP_KERNEL);
            memset(page_address(page), 'w', PAGE_SIZE);
            page->mapping = m;
            bio_add_page(bio, page, B, 0);
        }
        bio->bi_iter.bi_sector = block * SPB;
        u64 reads_before = reads(md);
        EXPECT_EQ(submit_bio_wait(bio), 0);
        for (unsigned short i = 0; i < bio->bi_vcnt; i++) {
            bio->bi_io_vec[i].bv_page->mapping = nullptr;
            __free_page(bio->bi_io_vec[i].bv_page);
        }
        bio_put(bio);
        settle(cs);
        EXPECT_EQ(bit(cs->cowed, block), 1);
        EXPECT_EQ(bit(cs->cowed, block + 1), 1);
        EXPECT_EQ(reads(md) - reads_before, 2u);
        EXPECT_EQ(records().size(), 1u);
        block += 2;
    }
}

// A tracker in error records nothing and says nothing for each write (the
// agent learns of the error from its next retrieval); the other trackers of
// the write still record it.
TEST_F(cow_write, a_tracker_in_error_is_passed_over_without_a_line_per_write) {
    struct memdisk *md = make_disk();
    // The partition's session is listed first, so its tracker is met first.
    struct cow_session *part = session(md, 1, true, 1);
    struct cow_session *whole = session(md, 0, true, 2);
    serve(part);
    serve(whole);
    cts_set_error(part->cts);
    uint64_t since = printk_seq();
    for (u64 b = 0; b < 3; b++)
        ASSERT_EQ(test_write_sync(memdisk_bdev(md, 1), b * SPB, block_data('n', b)), 0);
    EXPECT_EQ(lines_since(since, 3, "vsk: ERROR: record_change Error!"), 0) << printk_dump();
    std::vector<cru_entry_v2> got = records();
    ASSERT_EQ(got.size(), 3u);
    for (const cru_entry_v2 &r : got)
        EXPECT_EQ(r.minor, (u64)MINOR(memdisk_devt(md, 0)));
}

// Reads copy nothing, so they hold no session: with more sessions than the
// request's own node slots and no memory for a further node, none of the
// sessions fails. (An IO thread's writes are copied like any other.)
TEST_F(cow_write, a_request_that_copies_nothing_needs_no_holder) {
    struct memdisk *md = make_disk();
    fill(md, P1_START, 8);
    std::vector<struct cow_session *> sessions;
    for (s32 id = 1; id <= SESSION_NODE_SLOTS + 1; id++)
        sessions.push_back(session(md, 1, false, id));
    std::string got;
    int read = test_read_sync_armed(memdisk_bdev(md, 1), 5 * SPB, B, &got,
                                    [] { memory_fail_kind("kmalloc"); });
    memory_fail_clear();
    EXPECT_EQ(read, 0);
    EXPECT_EQ(log_count(3, "vsk: ERROR: Could not allocate session node!"), 0);
    for (struct cow_session *cs : sessions)
        EXPECT_TRUE(is_valid_session(cs)) << cs->session_id << " " << cs->error_msg;
}

// Five trackers hold one write: each of them records its part once.
TEST_F(cow_write, a_write_held_by_five_trackers_is_recorded_for_each) {
    constexpr sector_t LEN = 2048;
    struct memdisk *md =
        make_disk(false, "sdx", {{LEN, LEN}, {2 * LEN, LEN}, {3 * LEN, LEN}, {4 * LEN, LEN}});
    for (int partno = 0; partno <= 4; partno++)
        stop(session(md, partno, true, partno + 1));
    // From the last block of partition 1 to the first of partition 4.
    ASSERT_EQ(
        test_write_sync(memdisk_bdev(md, 0), 2 * LEN - SPB, blocks('n', 0, 2 * LEN / SPB + 2)), 0);
    // The write is longer than the disk takes at once: its pieces are
    // recorded one by one, each once.
    std::vector<cru_entry_v2> got = merged_records();
    const u64 want[][2] = {
        {2 * LEN - SPB, 2 * LEN + 2 * SPB}, {LEN - SPB, SPB}, {0, LEN}, {0, LEN}, {0, SPB}};
    ASSERT_EQ(got.size(), 5u);
    for (int partno = 0; partno <= 4; partno++) {
        EXPECT_EQ(got[partno].minor, (u64)MINOR(memdisk_devt(md, partno))) << partno;
        EXPECT_EQ(got[partno].sector, want[partno][0]) << partno;
        EXPECT_EQ(got[partno].sectors, want[partno][1]) << partno;
    }
}
