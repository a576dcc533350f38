// SPDX-License-Identifier: GPL-2.0
// The store on the snapshotted disk itself, beside the buffered files of a
// journalling file system whose dirty pages the disk's flusher or fsync
// write back inside journal handles, while the journal's commits order the
// writers. The store is allocated in full before the start and written on
// the device by its extents: its IO never needs that file system.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scenario/scenario_fixture.h"

#include "driver/common/globals.h"
#include "driver/maps/spbm.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/syscalls.h"
#include "platform/model/clock.h"
#include "platform/model/pagecache.h"
#include "platform/model/tasks.h"

namespace {

constexpr int file_pages = 8;

// Polls done() for up to bound of real time; false when it never held.
template <class Done> bool settles(Done done, std::chrono::seconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class backing_writeback : public ScenarioTest {
  protected:
    void SetUp() override {
        ScenarioTest::SetUp();
        pagecache_limits l;
        l.writeback_interval_ms = 0; // the flusher runs when a test wakes it
        l.dirty_pages = 1 << 20;
        l.background_pages = 1 << 20;
        pagecache_set_limits(&l);
        platform_set_clock_speed(20);
    }
    void TearDown() override {
        ScenarioTest::TearDown();
        pagecache_set_limits(nullptr);
    }

    void boot_machine() {
        machine_options mo;
        mo.journal_commit_ms = 0; // commits when a test or fsync asks
        boot(mo);
    }

    // Writes file_pages pages of file name on part's file system from a user
    // process: dirty pages, no blocks yet.
    static void write_file(const machine_partition &part, const char *name) {
        platform_run_process("app", nullptr, [&] {
            int fd = simfs_file_open(part.sb, name, O_RDWR | O_CREAT | O_TRUNC, nullptr);
            ASSERT_GE(fd, 0);
            std::string page(PAGE_SIZE, 'a');
            for (int i = 0; i < file_pages; i++)
                ASSERT_EQ(sys_write(fd, page.data(), page.size()), (ssize_t)PAGE_SIZE);
            sys_close(fd);
        });
    }

    static struct io_thread *queue_of(int id) {
        down(&workLock);
        struct cow_session *cs = get_cow_session_by_id(id);
        up(&workLock);
        return cs ? cs->io_threads->threads[0] : nullptr;
    }
};

enum class writeback_by { flusher, fsync };

struct hang_case {
    const char *name;
    writeback_by who;
};

class backing_writeback_hang : public backing_writeback,
                               public ::testing::WithParamInterface<hang_case> {};

} // namespace

// The queue-room hang of a store on the snapshotted file system: the
// snapshotted disk's writers fill the store's queue while a writeback of a
// file of that file system (by the flusher kernel thread, or by fsync inside
// the journal's no-fs scope) reaches the interception inside a journal
// handle and a commit waits for that handle. A store written through the
// file system would need a handle for its next write and wait for the
// commit, which waits for the writeback, which waits for room only the IO
// thread makes. The mapped store needs no handle: everything moves.
TEST_P(backing_writeback_hang, writeback_inside_a_journal_handle_never_waits_for_room) {
    boot_machine();
    const machine_partition &part = machine().parts[0];
    session_options opts;
    opts.store_fs = part.sb;
    opts.store_on_device_bytes = 8 << 20; // every block the writer copies, and more
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();
    struct io_thread *t = queue_of(s.id);
    ASSERT_NE(t, nullptr);
    write_file(part, "data"); // dirty pages without blocks, after the freeze's sync

    stamped_blocks blocks(part, 1, VSK_QUEUE_BOUND + 64);
    struct task_struct *writer = platform_start_process("writer", nullptr, [&] {
        for (u64 i = 0; i < blocks.count(); i++)
            ASSERT_EQ(blocks.write(i), 0);
    });

    // The file's writeback, in a journal handle, reaches the interception.
    long commits = simfs_journal_get_stats(part.sb).commits;
    struct task_struct *syncer = nullptr;
    if (GetParam().who == writeback_by::flusher) {
        pagecache_wakeup_flusher(part.sb->s_bdev);
    } else {
        syncer = platform_start_process("syncer", nullptr, [&] {
            int fd = simfs_file_open(part.sb, "data", O_RDWR, nullptr);
            EXPECT_EQ(sys_fsync(fd), 0);
            sys_close(fd);
        });
    }
    simfs_journal_request_commit(part.sb);

    bool moved = settles(
        [&] {
            struct pagecache_stats pc = pagecache_get_stats();
            return simfs_journal_get_stats(part.sb).commits > commits && pc.writeback == 0 &&
                   simfs_file_sector(part.sb, "data", file_pages - 1) >= 0;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(moved) << "writeback, commit and IO thread wait for each other: "
                       << atomic_read(&t->bio_list_count) << " queued, journal "
                       << (simfs_journal_get_stats(part.sb).locked ? "locked" : "open");
    // A hang is ended by failing the session: the waits for room see it go.
    // (A stop would sync the file system first and wait for the commit too.)
    if (!moved) {
        down(&workLock);
        invalidate_session(get_cow_session_by_id(s.id), "TEST ENDS THE HANG");
        up(&workLock);
    }
    platform_join_task(writer);
    if (syncer)
        platform_join_task(syncer);
    if (moved) {
        ASSERT_EQ(simfs_sync(part.sb), 0);
        std::vector<char> buf(4096);
        for (u64 i : {(u64)0, blocks.count() / 2, blocks.count() - 1}) {
            ASSERT_EQ(snapshot_read(s.id, blocks.block(i) * 4096, buf.data(), buf.size()), 0);
            EXPECT_EQ(blocks.decode(buf.data(), i), 0) << "block " << blocks.block(i);
        }
        EXPECT_EQ(session_error(s.id), "");
    }
}

INSTANTIATE_TEST_SUITE_P(by, backing_writeback_hang,
                         ::testing::Values(hang_case{"flusher", writeback_by::flusher},
                                           hang_case{"fsync", writeback_by::fsync}),
                         [](const auto &info) { return std::string(info.param.name); });

// The store's own blocks pass the interception uncopied: they held the store
// at the freeze. A copy would be one more block for the store, whose write
// would be copied in turn, and the store would grow round after round. The
// store's writes bypass the page cache, so the flusher, under a high or a
// low dirty limit, finds nothing of the store to write back, and its
// writeback of the file system's other pages never waits for the IO thread.
// The snapshot still holds the frozen blocks.
struct limit_case {
    const char *name;
    long dirty_pages, background_pages;
};

class backing_writeback_limits : public backing_writeback,
                                 public ::testing::WithParamInterface<limit_case> {};

TEST_P(backing_writeback_limits, flusher_writeback_of_the_store_is_not_copied_again) {
    boot_machine();
    pagecache_limits l;
    l.writeback_interval_ms = 0;
    l.dirty_pages = GetParam().dirty_pages;
    l.background_pages = GetParam().background_pages;
    pagecache_set_limits(&l);
    const machine_partition &part = machine().parts[0];
    constexpr u64 chunk_blocks = 32; // 128 KiB chunks of 4 KiB blocks
    stamped_blocks blocks(part, 64, 2 * chunk_blocks);
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    session_options opts;
    opts.store_fs = part.sb;
    opts.store_on_device_bytes = 2 * chunk_blocks * 4096; // two slots
    opts.buffer_size = 2 * 4096;
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();
    std::string store = s.store_name;
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(s.id);
    up(&workLock);
    ASSERT_NE(cs, nullptr);

    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0); // two chunks: two slots of the store
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(
            settles([&] { return atomic_read(&cs->io_threads->threads[0]->bio_list_count) == 0; },
                    std::chrono::seconds(30)));
        pagecache_wakeup_flusher(part.sb->s_bdev);
        bool settled = settles(
            [&] {
                struct pagecache_stats pc = pagecache_get_stats();
                return pc.dirty == 0 && pc.writeback == 0 &&
                       atomic_read(&cs->io_threads->threads[0]->bio_list_count) == 0;
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(settled) << "the store's writeback keeps dirtying the store: its own "
                                "blocks are copied into it again";
    }
    // No page of the two slots was copied, and the store has no third slot.
    for (u64 page = 0; page < 2 * chunk_blocks; page++) {
        long long sector = simfs_file_sector(part.sb, store.c_str(), page);
        ASSERT_GE(sector, 0) << "store page " << page;
        EXPECT_EQ(spbm_check_bit(cs->cowed, (u64)sector / 8), 0) << "store page " << page;
    }
    EXPECT_EQ(simfs_file_sector(part.sb, store.c_str(), 2 * chunk_blocks), -1) << "the store grew";
    std::vector<char> buf(4096);
    for (u64 i = 0; i < blocks.count(); i++) {
        ASSERT_EQ(snapshot_read(s.id, blocks.block(i) * 4096, buf.data(), buf.size()), 0);
        EXPECT_EQ(blocks.decode(buf.data(), i), 1) << "snapshot block " << blocks.block(i);
    }
    EXPECT_EQ(session_error(s.id), "");
}

INSTANTIATE_TEST_SUITE_P(with, backing_writeback_limits,
                         ::testing::Values(limit_case{"room", 1 << 20, 1 << 20},
                                           limit_case{"throttling", 16, 8}),
                         [](const auto &info) { return std::string(info.param.name); });
