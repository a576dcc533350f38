// SPDX-License-Identifier: GPL-2.0
// The page cache: simfs files written through it, their journal's ordering,
// dirty throttling against the flusher, and block-device nodes read and
// written at any offset through it.
#include <atomic>
#include <string>
#include <vector>

#include "support/platform_fixture.h"
#include "support/wait_for.h"

#include "platform/blkdev.h"
#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "platform/model/pagecache.h"
#include "platform/model/simfs.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

namespace {

class pagecache_fixture : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        memdisk_options opts;
        opts.name = "sdp";
        opts.size_bytes = 8 << 20;
        md_ = memdisk_create(opts);
        ASSERT_NE(md_, nullptr);
        pagecache_limits l;
        l.writeback_interval_ms = 0;
        pagecache_set_limits(&l);
    }
    void TearDown() override {
        if (sb_) {
            EXPECT_EQ(simfs_unmount(sb_), 0);
        }
        memdisk_destroy(md_);
        pagecache_set_limits(nullptr);
        PlatformTest::TearDown();
    }
    void mount() {
        simfs_options o;
        o.journal_commit_ms = 0;
        sb_ = simfs_mount(memdisk_devt(md_, 0), &o);
        ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
    }
    std::string on_disk(long long sector, size_t len) const {
        std::string out(len, '\0');
        memdisk_read(md_, (uint64_t)sector * 512, out.data(), len);
        return out;
    }

    struct memdisk *md_ = nullptr;
    struct super_block *sb_ = nullptr;
};

} // namespace

// A buffered write stays in the cache, with no block, until fsync: then the
// data has a block on the disk and the journal committed after it.
TEST_F(pagecache_fixture, simfs_file_write_is_cached_until_fsync) {
    mount();
    std::string data(3 * 4096 + 100, 'f'), back(data.size(), '\0');
    platform_run_process("app", nullptr, [&] {
        int fd = simfs_file_open(sb_, "f", O_RDWR | O_CREAT, nullptr);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sys_pwrite(fd, data.data(), data.size(), 0), (ssize_t)data.size());
        EXPECT_EQ(simfs_file_sector(sb_, "f", 0), -1);
        EXPECT_EQ(memdisk_get_stats(md_).writes, 0u);
        EXPECT_EQ(sys_pread(fd, back.data(), back.size(), 0), (ssize_t)back.size());
        long commits = simfs_journal_get_stats(sb_).commits;
        EXPECT_EQ(sys_fsync(fd), 0);
        EXPECT_GT(simfs_journal_get_stats(sb_).commits, commits);
        sys_close(fd);
    });
    EXPECT_EQ(back, data);
    for (u64 page = 0; page < 4; page++) {
        long long sector = simfs_file_sector(sb_, "f", page);
        ASSERT_GE(sector, 0);
        size_t n = page < 3 ? 4096 : 100;
        EXPECT_EQ(on_disk(sector, n), data.substr(page * 4096, n)) << page;
    }
}

// A commit closes the transaction to new handles until the open ones end: a
// writer (whose write first takes a handle) waits for it, and both go on
// once the holder ends its handle.
TEST_F(pagecache_fixture, journal_commit_waits_for_handles_and_holds_new_ones) {
    mount();
    platform_run_process("app", nullptr, [&] {
        int fd = simfs_file_open(sb_, "g", O_RDWR | O_CREAT, nullptr);
        ASSERT_GE(fd, 0);
        sys_close(fd);
    });
    simfs_journal_start(sb_);
    long commits = simfs_journal_get_stats(sb_).commits;
    simfs_journal_request_commit(sb_);
    ASSERT_TRUE(wait_for([&] { return simfs_journal_get_stats(sb_).locked; }, "commit locked"));
    std::atomic<bool> written{false};
    struct task_struct *w = platform_start_process("writer", nullptr, [&] {
        int fd = simfs_file_open(sb_, "g", O_RDWR, nullptr);
        char c = 'x';
        EXPECT_EQ(sys_write(fd, &c, 1), 1);
        written = true;
        sys_close(fd);
    });
    ASSERT_TRUE(wait_for([&] { return simfs_journal_get_stats(sb_).waited > 0; }, "writer waits"));
    EXPECT_FALSE(written.load());
    EXPECT_EQ(simfs_journal_get_stats(sb_).commits, commits);
    simfs_journal_stop(sb_);
    platform_join_task(w);
    EXPECT_TRUE(written.load());
    EXPECT_TRUE(wait_for([&] { return simfs_journal_get_stats(sb_).commits > commits; },
                         "the commit ended"));
}

// Past the dirty limit a writer sleeps until the flusher (woken by it) has
// written pages back; the cache never holds many more than the limit.
TEST_F(pagecache_fixture, writer_past_the_dirty_limit_is_throttled) {
    mount();
    pagecache_limits l;
    l.writeback_interval_ms = 0;
    l.dirty_pages = 16;
    l.background_pages = 8;
    pagecache_set_limits(&l);
    long throttled = pagecache_get_stats().throttled;
    long written = pagecache_get_stats().pages_written;
    platform_run_process("app", nullptr, [&] {
        int fd = simfs_file_open(sb_, "big", O_RDWR | O_CREAT, nullptr);
        ASSERT_GE(fd, 0);
        std::string page(4096, 'b');
        for (int i = 0; i < 128; i++) {
            ASSERT_EQ(sys_write(fd, page.data(), page.size()), 4096);
            struct pagecache_stats s = pagecache_get_stats();
            ASSERT_LE(s.dirty + s.writeback, 17) << "page " << i;
        }
        sys_close(fd);
    });
    EXPECT_GT(pagecache_get_stats().throttled, throttled);
    EXPECT_GT(pagecache_get_stats().pages_written, written + 100);
}

// A block-device node moves bytes at any offset through its cache; what it
// wrote reaches the disk at the last close, and readahead filled the cache.
TEST_F(pagecache_fixture, device_node_buffered_at_any_offset_written_at_last_close) {
    ASSERT_EQ(mknod_blk("/dev/sdp", memdisk_devt(md_, 0)), 0);
    std::string seed(64 * 1024, 's');
    memdisk_write(md_, 0, seed.data(), seed.size());
    std::string mine(300, 'm'), back(1000, '\0');
    platform_run_process("app", nullptr, [&] {
        int fd = sys_open("/dev/sdp", O_RDWR);
        ASSERT_GE(fd, 0);
        long read_before = pagecache_get_stats().pages_read;
        EXPECT_EQ(sys_pread(fd, back.data(), back.size(), 4500), 1000);
        EXPECT_GE(pagecache_get_stats().pages_read - read_before, 16) << "readahead";
        EXPECT_EQ(back, seed.substr(0, 1000));
        EXPECT_EQ(sys_pwrite(fd, mine.data(), mine.size(), 5000), 300);
        EXPECT_EQ(sys_pread(fd, back.data(), back.size(), 4500), 1000);
        EXPECT_EQ(on_disk(0, 64 * 1024), seed) << "nothing written before the close";
        sys_close(fd);
    });
    EXPECT_EQ(back, seed.substr(0, 500) + mine + seed.substr(0, 200));
    std::string want = seed;
    want.replace(5000, 300, mine);
    EXPECT_EQ(on_disk(0, 64 * 1024), want);
    unlink_node("/dev/sdp");
}
