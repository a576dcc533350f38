// The backing file as a kernel keeps it: a buffered file of a journalling
// file system on the snapshotted disk itself, its dirty pages written back
// by the disk's flusher or by fsync, inside journal handles, while the
// journal's commits order the writers.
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

// Holds the IO thread's writes of its store while closed.
struct write_gate {
    std::mutex lock;
    std::condition_variable cv;
    bool closed = false;
    std::atomic<int> held{0};

    void pass() {
        std::unique_lock<std::mutex> g(lock);
        if (closed)
            held++;
        cv.wait(g, [this] { return !closed; });
    }
    void open() {
        std::lock_guard<std::mutex> g(lock);
        closed = false;
        cv.notify_all();
    }
};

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

// The queue-room hang of a backing file on the snapshotted file system: the
// store's queue is full while the IO thread is held, so the snapshotted
// disk's writers wait for room; then a writeback of a file of that file
// system (by the flusher kernel thread, or by fsync inside the journal's
// no-fs scope) reaches the interception inside a journal handle, a commit
// waits for that handle, and the IO thread's next store write waits for the
// commit. A writeback that waited for room here would wait for ever: only
// the IO thread makes room. It must go over the bound instead.
TEST_P(backing_writeback_hang, writeback_inside_a_journal_handle_never_waits_for_room) {
    boot_machine();
    const machine_partition &part = machine().parts[0];
    write_gate gate;
    session_options opts;
    opts.store_fs = part.sb;
    opts.store_file.write_hook = [&gate] { gate.pass(); };
    opts.buffer_size = 2 * 4096; // every store write goes to the file at once
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();
    struct io_thread *t = queue_of(s.id);
    ASSERT_NE(t, nullptr);
    write_file(part, "data"); // dirty pages without blocks, after the freeze's sync

    // The IO thread is held in its first store write; a writer fills the queue.
    {
        std::lock_guard<std::mutex> g(gate.lock);
        gate.closed = true;
    }
    stamped_blocks blocks(part, 1, VSK_QUEUE_BOUND + 64);
    struct task_struct *writer = platform_start_process("writer", nullptr, [&] {
        for (u64 i = 0; i < blocks.count(); i++)
            ASSERT_EQ(blocks.write(i), 0);
    });
    ASSERT_TRUE(settles([&] { return atomic_read(&t->bio_list_count) >= VSK_QUEUE_BOUND; },
                        std::chrono::seconds(30)));
    ASSERT_EQ(gate.held.load(), 1);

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
    // From here on a wait that never ends is the hang itself: the checks
    // below report it, and the end of the test breaks it.
    settles(
        [&] {
            return simfs_journal_get_stats(part.sb).updates > 0 || pagecache_get_stats().dirty == 0;
        },
        std::chrono::seconds(10));
    // A commit closes the transaction and waits for the open handles; then
    // the IO thread goes on to its next store write, which needs a handle.
    simfs_journal_request_commit(part.sb);
    settles(
        [&] {
            struct simfs_journal_stats j = simfs_journal_get_stats(part.sb);
            return j.locked || j.commits > commits;
        },
        std::chrono::seconds(10));
    gate.open();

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

// The store's own pages, written back by the flusher (a thread the IO-thread
// registry does not know) onto the snapshotted disk, pass the interception
// uncopied, as the IO thread's own writes do: a copy would be one more block
// for the store, whose writeback would be copied in turn, and the store would
// grow round after round. The snapshot still holds the frozen blocks. With
// a low dirty limit the IO thread itself is throttled (against its own disk
// only, PF_LOCAL_THROTTLE) until the flusher has written the store back,
// which must not wait for the IO thread.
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
    long throttled = pagecache_get_stats().throttled;
    const machine_partition &part = machine().parts[0];
    constexpr u64 chunk_blocks = 32; // 128 KiB chunks of 4 KiB blocks
    stamped_blocks blocks(part, 64, 2 * chunk_blocks);
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    session_options opts;
    opts.store_fs = part.sb;
    opts.buffer_size = 2 * 4096;
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();
    std::string store = s.backing_path.substr(s.backing_path.rfind('/') + 1);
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
    if (GetParam().dirty_pages < 64) {
        EXPECT_GT(pagecache_get_stats().throttled, throttled)
            << "the IO thread was never throttled";
    }
    // Every page of the two slots reached the disk, none of them was copied,
    // and the store has no third slot.
    for (u64 page = 0; page < 2 * chunk_blocks; page++) {
        long long sector = simfs_file_sector(part.sb, store.c_str(), page);
        ASSERT_GE(sector, 0) << "store page " << page;
        EXPECT_EQ(spbm_check_bit(cs->cowed, (u64)sector / 8), 0) << "store page " << page;
    }
    EXPECT_EQ(simfs_file_sector(part.sb, store.c_str(), 2 * chunk_blocks), -1)
        << "the store grew by its own writeback";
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
