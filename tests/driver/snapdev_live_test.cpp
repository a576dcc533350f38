// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/snapshot_fixture.h"
#include "support/test_bio.h"

#include "driver/common/globals.h"
#include "driver/intercept/change_records.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "driver/store/io_thread.h"
#include "platform/context.h"
#include "platform/model/blkdev.h"
#include "platform/model/spinlock.h"
#include "platform/model/simfs.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

namespace {

u32 gen_at_start(u64) {
    return 1;
}

} // namespace

// Sessions whose partition is intercepted: writes of the live partition copy
// the old blocks first.
class snapdev_live : public SnapshotTest {
  protected:
    void SetUp() override {
        write_through_ = true;
        SnapshotTest::SetUp();
        ASSERT_TRUE(start_session());
    }

    std::string stamp(u64 block, u32 gen) {
        std::string s(block_size_, '\0');
        simfs_stamp_fill(s.data(), s.size(), block, gen);
        return s;
    }
};

// Writers rewrite random blocks of the live partition while a child of the
// tool reads the whole snapshot again and again: every pass must read every
// block as it was at the start.
TEST_F(snapdev_live, concurrent_rewrites_never_show_through_the_snapshot) {
    constexpr int WRITERS = 4;
    constexpr int PASSES = 3;
    const u64 blocks = simfs_nr_blocks(sb_);
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::vector<struct task_struct *> writers;
    for (int w = 0; w < WRITERS; w++) {
        writers.push_back(platform_start_process("writer", nullptr, [&, w] {
            std::mt19937_64 rng((u64)w * 7919 + 1);
            for (u32 gen = 2; !stop.load() && gen < 100000; gen++) {
                u64 b = rng() % blocks;
                EXPECT_EQ(simfs_write_stamp(sb_, b, gen), 0);
                writes++;
            }
        }));
    }
    std::vector<std::string> failures;
    as_child("verifier", [&] {
        std::string data(blocks * block_size_, '\0');
        for (int pass = 0; pass < PASSES; pass++) {
            long n = snap_pread(data.data(), data.size(), 0);
            if (n != (long)data.size())
                failures.push_back("pass " + std::to_string(pass) + ": read " + std::to_string(n));
            std::string bad = stamp_mismatches(data, 0, gen_at_start);
            if (!bad.empty())
                failures.push_back("pass " + std::to_string(pass) + ": " + bad);
        }
    });
    stop.store(true);
    for (struct task_struct *t : writers)
        platform_join_task(t);
    EXPECT_TRUE(failures.empty()) << failures[0];
    EXPECT_GT(writes.load(), 0);
    u64 saved = 0;
    for (u64 b = 0; b < blocks; b++)
        saved += spbm_check_bit(cs_->cowed, b) == 1;
    EXPECT_GT(saved, 0u); // reads came from the store as well as the partition
    EXPECT_EQ(cs_->error_msg[0], '\0') << cs_->error_msg;
    for (const auto &line : log_since_start())
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    // The snapshot is still the start's after the writers are done.
    EXPECT_EQ(stamp_mismatches(child_read(blocks * block_size_, 0), 0, gen_at_start), "");
}

TEST_F(snapdev_live, a_live_write_waits_for_a_snapshot_read_of_its_block) {
    const u64 block = 12;
    // A snapshot read of the block is on the live partition.
    ASSERT_EQ(spbm_set_bit(cs_->reading, block), 1);
    std::atomic<int> written{0};
    struct task_struct *writer = platform_start_process("writer", nullptr, [&] {
        EXPECT_EQ(simfs_write_stamp(sb_, block, 7), 0);
        written.store(1);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(written.load(), 0);
    EXPECT_EQ(spbm_check_bit(cs_->cowed, block), 0);
    ASSERT_EQ(spbm_unset_bit(cs_->reading, block), 1);
    platform_join_task(writer);
    EXPECT_EQ(spbm_check_bit(cs_->cowed, block), 1);
    EXPECT_EQ(child_read(block_size_, block * block_size_), stamp(block, 1));
    EXPECT_EQ(live_bytes(block * block_size_, block_size_), stamp(block, 7));
}

namespace {

std::atomic<bool> completion_parked{false};
std::atomic<bool> completion_released{false};
std::atomic<struct gendisk *> counted_disk{nullptr};
std::atomic<int> counted_reads{0};

// Holds the first copy completion (interrupt context) that queues its store
// write, before it takes the queue's lock.
void park_copy_completion(void) {
    if (!in_interrupt() || completion_parked.exchange(true))
        return;
    while (!completion_released.load())
        std::this_thread::yield();
}

void count_snapshot_reads(struct bio *bio) {
    if (bio->bi_bdev->bd_disk == counted_disk.load() && bio_op(bio) == REQ_OP_READ)
        counted_reads++;
}

} // namespace

// A copy's completion queues the store write before it marks the block
// saved: a snapshot read of the block held up in between finds it still
// being copied and comes back, and once saved it is queued behind the copy,
// so it reads the block as it was. Marked saved first, the read would go to
// the store ahead of the copy and read what is not there yet.
TEST_F(snapdev_live, a_snapshot_read_during_a_copy_completion_reads_the_copy) {
    const u64 block = 20;
    completion_parked = false;
    completion_released = false;
    counted_reads = 0;
    spin_model_set_acquire_hook(&cs_->io_threads->queue_lock, park_copy_completion);
    struct task_struct *writer = platform_start_process(
        "writer", nullptr, [&] { EXPECT_EQ(simfs_write_stamp(sb_, block, 7), 0); });
    while (!completion_parked.load())
        std::this_thread::yield();
    counted_disk = clone()->disk;
    blk_model_set_submit_hook(count_snapshot_reads);
    std::string got;
    std::atomic<bool> read_done{false};
    struct task_struct *reader = platform_start_process("reader", nullptr, [&] {
        got = child_read(block_size_, block * block_size_);
        read_done = true;
    });
    // The read either came back once (the block still being copied) or ended.
    while (counted_reads.load() < 2 && !read_done.load())
        std::this_thread::yield();
    completion_released = true;
    platform_join_task(reader);
    platform_join_task(writer);
    blk_model_set_submit_hook(nullptr);
    spin_model_set_acquire_hook(nullptr, nullptr);
    EXPECT_EQ(got, stamp(block, 1));
    EXPECT_EQ(live_bytes(block * block_size_, block_size_), stamp(block, 7));
}

namespace {

std::atomic<struct task_struct *> unparked_task{nullptr};
std::atomic<bool> claimer_parked{false};
std::atomic<bool> claimer_released{false};

// Holds the first task other than the test's own (and not a completion) at
// its taking of the hooked bitmap's lock.
void park_claimer(void) {
    if (in_interrupt() || current == unparked_task.load() || claimer_parked.exchange(true))
        return;
    while (!claimer_released.load())
        std::this_thread::yield();
}

} // namespace

// A snapshot read's claim of an untouched block tests copying before cowed:
// a copy that completes between the two tests sets cowed before it clears
// copying, so the claim sees one of them. Held at its first test while the
// copy completes (its store write queued, the live write done, cowed set,
// copying cleared), the read still takes the block from the store.
TEST_F(snapdev_live, a_snapshot_read_claiming_a_block_whose_copy_completes_reads_the_copy) {
    const u64 block = 24;
    ASSERT_EQ(spbm_set_bit(cs_->copying, block), 1); // a live write's claim
    unparked_task = current;
    claimer_parked = false;
    claimer_released = false;
    spin_model_set_acquire_hook(&cs_->copying->lock, park_claimer);
    std::string got;
    struct task_struct *reader = platform_start_process(
        "reader", nullptr, [&] { got = child_read(block_size_, block * block_size_); });
    while (!claimer_parked.load())
        std::this_thread::yield();
    // The copy's completion, step by step: the old block queued for the store
    // (and written), the live write, then cowed, then no longer copying.
    done_rec stored;
    struct bio *copy = bio_alloc(nullptr, 1, REQ_OP_WRITE, GFP_KERNEL);
    struct page *page = alloc_page(GFP_KERNEL);
    std::string old = stamp(block, GEN_AT_START);
    memcpy(page_address(page), old.data(), block_size_);
    bio_add_page(copy, page, block_size_, 0);
    copy->bi_iter.bi_sector = block * block_size_ / SECTOR_SIZE;
    copy->bi_end_io = test_endio;
    copy->bi_private = &stored;
    io_thread_queue_bio(cs_->io_threads, copy);
    while (!stored.done.load())
        std::this_thread::yield();
    ASSERT_EQ(stored.status, BLK_STS_OK);
    std::string now = stamp(block, 7);
    memdisk_write(md_, P1_START * SECTOR_SIZE + block * block_size_, now.data(), block_size_);
    ASSERT_EQ(spbm_set_bit(cs_->cowed, block), 1);
    ASSERT_EQ(spbm_unset_bit(cs_->copying, block), 1);
    claimer_released = true;
    platform_join_task(reader);
    spin_model_set_acquire_hook(nullptr, nullptr);
    unparked_task = nullptr;
    EXPECT_EQ(got, old);
}

TEST_F(snapdev_live, a_block_written_whole_on_the_snapshot_is_no_longer_copied) {
    const u64 block = 14;
    std::string mine(block_size_, 'M');
    as_child("writer", [&] {
        EXPECT_EQ(snap_pwrite(mine.data(), block_size_, block * block_size_), (long)block_size_);
    });
    memdisk_stats before = memdisk_get_stats(md_);
    ASSERT_EQ(simfs_write_stamp(sb_, block, 9), 0);
    memdisk_stats after = memdisk_get_stats(md_);
    EXPECT_EQ(after.reads, before.reads); // no copy read
    EXPECT_EQ(child_read(block_size_, block * block_size_), mine);
    EXPECT_EQ(live_bytes(block * block_size_, block_size_), stamp(block, 9));
}

// A snapshot read of a block on the live partition must see the block as it
// was at the start. A write of the snapshot device that saved the block
// meanwhile would free the live writes of it, which could then overtake the
// read: so the snapshot write waits for the read, whole block or part.
TEST_F(snapdev_live, a_snapshot_write_waits_for_a_snapshot_read_on_the_live_partition) {
    struct {
        u64 block;
        u64 off; // into the block
        size_t len;
    } cases[] = {{16, 0, 4096}, {17, 1024, 512}};
    for (const auto &c : cases) {
        ASSERT_EQ(spbm_set_bit(cs_->reading, c.block), 1); // the read in flight
        std::string mine(c.len, 'M');
        std::atomic<int> snap_written{0}, live_written{0};
        struct task_struct *snap_writer = platform_start_process("writer", tool_.task(), [&] {
            EXPECT_EQ(snap_pwrite(mine.data(), c.len, c.block * block_size_ + c.off), (long)c.len);
            snap_written.store(1);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(snap_written.load(), 0) << c.block;
        EXPECT_EQ(spbm_check_bit(cs_->cowed, c.block), 0) << c.block;
        // Nor may a live write of the block overtake the read.
        struct task_struct *live_writer = platform_start_process("writer", nullptr, [&] {
            EXPECT_EQ(simfs_write_stamp(sb_, c.block, 7), 0);
            live_written.store(1);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(live_written.load(), 0) << c.block;
        EXPECT_TRUE(live_bytes(c.block * block_size_, block_size_) == stamp(c.block, 1));

        ASSERT_EQ(spbm_unset_bit(cs_->reading, c.block), 1);
        platform_join_task(snap_writer);
        platform_join_task(live_writer);
        std::string want = stamp(c.block, 1);
        want.replace(c.off, c.len, mine);
        EXPECT_TRUE(child_read(block_size_, c.block * block_size_) == want) << c.block;
        EXPECT_TRUE(live_bytes(c.block * block_size_, block_size_) == stamp(c.block, 7));
    }
}

class snapdev_tracked : public snapdev_live {
  protected:
    void SetUp() override {
        change_tracking_ = true;
        snapdev_live::SetUp();
    }

    // The queued records of writes to device (major, minor): (sector, sectors).
    std::vector<std::pair<u64, u64>> records_of(u64 major, u64 minor) {
        std::vector<std::pair<u64, u64>> out;
        unsigned long flags;
        struct change_record *r;
        spin_lock_irqsave(&record_list_lock, flags);
        list_for_each_entry(r, &record_list, link) {
            if (r->major == major && r->minor == minor)
                out.push_back({r->sector, r->sectors});
        }
        spin_unlock_irqrestore(&record_list_lock, flags);
        return out;
    }
};

// A write of the snapshot device is recorded with the device's own numbers
// and sectors, once per pass: a whole block passes once, a partial write
// again and again while its block is copied.
TEST_F(snapdev_tracked, snapshot_writes_are_recorded_once_per_pass) {
    std::string whole(block_size_, 'W'), part(512, 'P');
    as_child("writer", [&] {
        EXPECT_EQ(snap_pwrite(whole.data(), whole.size(), 5 * block_size_), (long)block_size_);
    });
    using rec = std::vector<std::pair<u64, u64>>;
    EXPECT_EQ(records_of(CLONE_MAJOR, (u64)id_), (rec{{40, 8}}));

    as_child("writer", [&] {
        EXPECT_EQ(snap_pwrite(part.data(), part.size(), 6 * block_size_ + 1024), 512);
    });
    rec after = records_of(CLONE_MAJOR, (u64)id_);
    ASSERT_GE(after.size(), 3u); // the whole block's, and two passes at least
    for (size_t i = 1; i < after.size(); i++)
        EXPECT_EQ(after[i], (std::pair<u64, u64>{50, 1}));
    EXPECT_TRUE(records_of(MEMDISK_MAJOR, 1).empty()); // the partition was not written
}

// File-system block sizes below the page size, and partitions that end
// inside their last block: a rewrite of every sector of the live partition,
// in pieces that respect no block boundary, leaves the snapshot byte for byte
// as it was at the start, the partial last block included.
struct geometry {
    const char *name;
    u32 block_size;
    sector_t shorter_by; // sectors the partition lacks of its full size
};

class snapdev_geometry : public SnapshotTest, public ::testing::WithParamInterface<geometry> {
  protected:
    void SetUp() override {
        block_size_ = GetParam().block_size;
        p1_sectors_ = P1_SECTORS - GetParam().shorter_by;
        SnapshotTest::SetUp();
        // The sectors past the file system's last block hold data of their own.
        u64 fs_bytes = simfs_nr_blocks(sb_) * block_size_;
        std::string tail(p1_sectors_ * SECTOR_SIZE - fs_bytes, 'T');
        memdisk_write(md_, P1_START * SECTOR_SIZE + fs_bytes, tail.data(), tail.size());
        ASSERT_TRUE(start_session());
    }
};

TEST_P(snapdev_geometry, a_rewrite_of_every_sector_never_shows_through_the_snapshot) {
    const u64 bytes = p1_sectors_ * SECTOR_SIZE;
    std::string image = live_bytes(0, bytes);
    constexpr sector_t STRIDE = 61; // crosses every block boundary somewhere
    for (sector_t s = 0; s < p1_sectors_; s += STRIDE) {
        sector_t n = std::min(STRIDE, p1_sectors_ - s);
        ASSERT_EQ(test_write_sync(part(1), s, std::string(n * SECTOR_SIZE, 'N')), 0) << s;
    }
    EXPECT_EQ(live_bytes(0, bytes), std::string(bytes, 'N'));
    // The snapshot's own last sector, written on the snapshot device.
    std::string mine(SECTOR_SIZE, 'S');
    as_child("writer", [&] {
        EXPECT_EQ(snap_pwrite(mine.data(), mine.size(), bytes - SECTOR_SIZE), (long)SECTOR_SIZE);
    });
    image.replace(bytes - SECTOR_SIZE, SECTOR_SIZE, mine);

    long result = 0;
    std::string got = child_read(bytes, 0, &result);
    EXPECT_EQ(result, (long)bytes);
    for (u64 off = 0; off < bytes; off += block_size_) {
        u64 n = std::min<u64>(block_size_, bytes - off);
        ASSERT_EQ(got.substr(off, n), image.substr(off, n)) << "block " << off / block_size_;
    }
    EXPECT_EQ(cs_->error_msg[0], '\0') << cs_->error_msg;
    for (const auto &line : log_since_start())
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(sizes, snapdev_geometry,
                         ::testing::Values(geometry{"b1024", 1024, 0}, geometry{"b2048", 2048, 0},
                                           geometry{"b1024_ends_inside", 1024, 1},
                                           geometry{"b2048_ends_inside", 2048, 2},
                                           geometry{"b4096_ends_after_one", 4096, 7},
                                           geometry{"b4096_ends_inside", 4096, 2}),
                         [](const auto &info) { return std::string(info.param.name); });
