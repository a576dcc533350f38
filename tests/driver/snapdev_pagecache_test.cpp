// SPDX-License-Identifier: GPL-2.0
// Block-device files as the kernel serves them: buffered reads and writes of
// the snapshot device and of the live partition go through the device's page
// cache (readahead, read-modify-write of a partial page, writeback by the
// flusher, by fsync with a flush, at the last close), O_DIRECT goes straight
// to bios over the caller's pages, so the bios that reach virt_request and
// cow_request have the kernel's shapes and come from the kernel's tasks.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/snapshot_fixture.h"
#include "support/wait_for.h"

#include "driver/maps/spbm.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "platform/model/blkdev.h"
#include "platform/model/devnodes.h"
#include "platform/model/pagecache.h"
#include "platform/model/simfs.h"
#include "platform/syscalls.h"

namespace {

// A bio as the submit path saw it.
struct seen_bio {
    bool write;
    sector_t sector;
    unsigned int bytes;
    unsigned int first_offset; // of its first vector in its page
    unsigned short vecs;
    bool flush;
    bool kthread; // submitted by a kernel thread
    struct gendisk *disk;
};

std::mutex seen_lock;
std::vector<seen_bio> seen;

void record_bio(struct bio *bio) {
    seen_bio s = {op_is_write(bio->bi_opf),
                  bio->bi_iter.bi_sector,
                  bio->bi_iter.bi_size,
                  bio->bi_vcnt ? bio->bi_io_vec[0].bv_offset : 0,
                  bio->bi_vcnt,
                  (bio->bi_opf & REQ_PREFLUSH) != 0,
                  (current->flags & PF_KTHREAD) != 0,
                  bio->bi_bdev->bd_disk};
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back(s);
}

class snapdev_pagecache : public SnapshotTest {
  protected:
    void SetUp() override {
        SnapshotTest::SetUp();
        ASSERT_TRUE(start_session());
        pagecache_limits l;
        l.writeback_interval_ms = 0; // the flusher runs when a test wakes it
        pagecache_set_limits(&l);
        ASSERT_EQ(mknod_blk("/dev/live1", memdisk_devt(md_, 1)), 0);
        blk_model_set_submit_hook(record_bio);
    }
    void TearDown() override {
        blk_model_set_submit_hook(nullptr);
        pagecache_set_limits(nullptr);
        unlink_node("/dev/live1");
        SnapshotTest::TearDown();
    }

    // The bios seen since the last call for disk, reads or writes.
    static std::vector<seen_bio> take(struct gendisk *disk, bool write) {
        std::lock_guard<std::mutex> g(seen_lock);
        std::vector<seen_bio> out;
        for (const seen_bio &s : seen)
            if (s.disk == disk && s.write == write)
                out.push_back(s);
        seen.clear();
        return out;
    }
    struct gendisk *snap_disk() const {
        return clone()->disk;
    }

    std::string frozen_block(u64 block) const {
        std::string b(block_size_, '\0');
        simfs_stamp_fill(b.data(), b.size(), block, GEN_AT_START);
        return b;
    }
};

} // namespace

// A small buffered read of the snapshot brings in a readahead window (one
// bio of 32 pages at the page boundary below it); the next reads inside it
// need no bio, and every byte is the frozen one.
TEST_F(snapdev_pagecache, buffered_reads_of_the_snapshot_read_ahead) {
    std::string got(100, '\0'), more(4096, '\0');
    as_child("reader", [&] {
        int fd = sys_open(node_.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        take(snap_disk(), false);
        EXPECT_EQ(sys_pread(fd, got.data(), got.size(), 3 * 4096 + 10), 100);
        std::vector<seen_bio> first = take(snap_disk(), false);
        EXPECT_EQ(sys_pread(fd, more.data(), more.size(), 9 * 4096), 4096);
        EXPECT_TRUE(take(snap_disk(), false).empty()) << "read again inside the window";
        sys_close(fd);
        ASSERT_FALSE(first.empty()); // the request, then the pieces it is cut into
        EXPECT_EQ(first[0].sector, 3u * 8);
        EXPECT_EQ(first[0].bytes, 32u * 4096);
        EXPECT_EQ(first[0].vecs, 32u);
        EXPECT_FALSE(first[0].kthread);
    });
    EXPECT_EQ(got, frozen_block(3).substr(10, 100));
    EXPECT_EQ(more, frozen_block(9));
}

// A partial buffered write of the snapshot reads its page first, then sits in
// the cache; the last close writes the page back, as one whole-page write
// from the closing task, and the rest of the page keeps the frozen bytes.
TEST_F(snapdev_pagecache, partial_buffered_write_of_the_snapshot_goes_out_at_the_last_close) {
    std::string mine(100, 'm');
    as_child("writer", [&] {
        int fd = sys_open(node_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        take(snap_disk(), true);
        EXPECT_EQ(sys_pwrite(fd, mine.data(), mine.size(), 5 * 4096 + 10), 100);
        EXPECT_TRUE(take(snap_disk(), true).empty()) << "written before the close";
        sys_close(fd);
        std::vector<seen_bio> w = take(snap_disk(), true);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w[0].sector, 5u * 8);
        EXPECT_EQ(w[0].bytes, 4096u);
        EXPECT_FALSE(w[0].kthread);
    });
    std::string want = frozen_block(5).replace(10, 100, mine);
    long r = 0;
    EXPECT_EQ(child_read(4096, 5 * 4096, &r), want);
    EXPECT_EQ(r, 4096);
}

// O_DIRECT reads straight into the caller's pages: a buffer that starts 512
// bytes into a page gives a bio whose first vector starts there, one vector
// per page it touches.
TEST_F(snapdev_pagecache, direct_read_of_the_snapshot_keeps_the_sub_page_offset) {
    as_child("reader", [&] {
        int fd = sys_open(node_.c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(fd, 0);
        void *mem = nullptr;
        ASSERT_EQ(posix_memalign(&mem, 4096, 4 * 4096), 0);
        char *buf = (char *)mem + 512;
        take(snap_disk(), false);
        EXPECT_EQ(sys_pread(fd, buf, 8192, 2 * 4096), 8192);
        std::vector<seen_bio> r = take(snap_disk(), false);
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(r[0].first_offset, 512u);
        EXPECT_EQ(r[0].vecs, 3u);
        EXPECT_EQ(std::string(buf, 4096), frozen_block(2));
        EXPECT_EQ(std::string(buf + 4096, 4096), frozen_block(3));
        EXPECT_EQ(sys_pread(fd, buf + 1, 512, 0), -EINVAL) << "a buffer off the sector size";
        free(mem);
        sys_close(fd);
    });
}

// Buffered writes of the live partition reach cow_request only when written
// back: by the flusher (a kernel thread) or by fsync (the caller, then an
// empty flush). Either way the old blocks are saved first.
TEST_F(snapdev_pagecache, live_buffered_writes_are_copied_when_written_back) {
    std::string data(2 * 4096, 'L');
    struct gendisk *live = part(1)->bd_disk;
    int fd = -1;
    as_child("app", [&] {
        fd = sys_open("/dev/live1", O_RDWR);
        ASSERT_GE(fd, 0);
        take(live, true);
        EXPECT_EQ(sys_pwrite(fd, data.data(), data.size(), 20 * 4096), (ssize_t)data.size());
        EXPECT_TRUE(take(live, true).empty());
        EXPECT_EQ(spbm_check_bit(cs_->cowed, 20), 0);
        pagecache_wakeup_flusher(part(1));
        EXPECT_TRUE(wait_for(
            [] { return pagecache_get_stats().dirty == 0 && pagecache_get_stats().writeback == 0; },
            "the flusher wrote the pages"));
        std::vector<seen_bio> w = take(live, true);
        ASSERT_FALSE(w.empty());
        EXPECT_TRUE(w[0].kthread) << "written back by the flusher";
        EXPECT_EQ(spbm_check_bit(cs_->cowed, 20), 1);
        EXPECT_EQ(spbm_check_bit(cs_->cowed, 21), 1);

        EXPECT_EQ(sys_pwrite(fd, data.data(), 4096, 30 * 4096), 4096);
        EXPECT_EQ(sys_fsync(fd), 0);
        w = take(live, true);
        bool user_write = false, flush = false;
        for (const seen_bio &s : w) {
            user_write |= !s.kthread && s.bytes == 4096;
            flush |= s.flush && s.bytes == 0;
        }
        EXPECT_TRUE(user_write) << "fsync writes the page from the caller";
        EXPECT_TRUE(flush) << "fsync ends with a flush";
        EXPECT_EQ(spbm_check_bit(cs_->cowed, 30), 1);
        sys_close(fd);
    });
    EXPECT_EQ(live_bytes(20 * 4096, 4096), std::string(4096, 'L'));
    EXPECT_EQ(live_bytes(30 * 4096, 4096), std::string(4096, 'L'));
    for (u64 block : {20, 21, 30}) {
        long r = 0;
        EXPECT_EQ(child_read(4096, block * 4096, &r), frozen_block(block)) << block;
    }
    EXPECT_EQ(cs_->error_msg[0], '\0') << cs_->error_msg;
}
