// SPDX-License-Identifier: GPL-2.0
// The store and the file systems it shares a device with: every block keeps
// its frozen contents in the snapshot whatever the file system does with it
// after the freeze, a store changed under its session is never served, a
// full store fails its session with the size it would need, and a freeze of
// the snapshotted file system completes while the session copies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "scenario/scenario_fixture.h"
#include "support/test_session.h"

#include "driver/common/globals.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/bio.h"
#include "platform/fdtable.h"
#include "platform/mm.h"
#include "platform/syscalls.h"
#include "platform/model/clock.h"
#include "platform/model/tasks.h"

namespace {

constexpr u64 chunk_bytes = 128 << 10;

// Bytes of page index of a test file.
std::string page_of(char tag, u64 index) {
    std::string page(PAGE_SIZE, tag);
    memcpy(page.data(), &index, sizeof(index));
    return page;
}

class store_on_device : public ScenarioTest {
  protected:
    void SetUp() override {
        ScenarioTest::SetUp();
        platform_set_clock_speed(50);
    }

    // Writes pages of file name (tag and index in each) and syncs it, from a
    // user process.
    static void write_file(struct super_block *sb, const char *name, char tag, u64 pages) {
        platform_run_process("app", nullptr, [&] {
            int fd = simfs_file_open(sb, name, O_RDWR | O_CREAT | O_TRUNC, nullptr);
            ASSERT_GE(fd, 0);
            for (u64 i = 0; i < pages; i++) {
                std::string page = page_of(tag, i);
                ASSERT_EQ(sys_write(fd, page.data(), page.size()), (ssize_t)PAGE_SIZE);
            }
            ASSERT_EQ(sys_fsync(fd), 0);
            sys_close(fd);
        });
    }

    // The device sectors of the file's pages.
    static std::vector<long long> sectors_of(struct super_block *sb, const char *name, u64 pages) {
        std::vector<long long> out;
        for (u64 i = 0; i < pages; i++)
            out.push_back(simfs_file_sector(sb, name, i));
        return out;
    }

    // Whether the snapshot holds tag's pages at sectors.
    static void expect_snapshot_pages(int id, const std::vector<long long> &sectors, char tag) {
        std::vector<char> buf(PAGE_SIZE);
        for (u64 i = 0; i < sectors.size(); i++) {
            ASSERT_GE(sectors[i], 0);
            ASSERT_EQ(snapshot_read(id, (u64)sectors[i] * 512, buf.data(), buf.size()), 0);
            std::string got(buf.data(), buf.size());
            EXPECT_TRUE(got == page_of(tag, i))
                << "page " << i << " of file " << tag << " at sector " << sectors[i]
                << " holds other bytes: "
                << (got == std::string(PAGE_SIZE, '\0') ? "zeros" : "data");
        }
    }

    static u64 part_start(const machine_partition &part) {
        return memdisk_bdev(part.md, part.partno)->bd_start_sect;
    }

    static struct io_thread *queue_of(int id) {
        down(&workLock);
        struct cow_session *cs = get_cow_session_by_id(id);
        up(&workLock);
        return cs ? cs->io_threads->threads[0] : nullptr;
    }

    // Until every copy queued so far has been stored.
    static void drain(int id) {
        struct io_thread *t = queue_of(id);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(eventually([t] { return atomic_read(&t->bio_list_count) == 0; }));
    }
};

struct removal_case {
    const char *name;
    u64 mapped_bytes; // 0: a file the IO thread writes through the file system
};

class store_removal : public store_on_device, public ::testing::WithParamInterface<removal_case> {};

} // namespace

// A file present at the freeze is removed, another is rewritten in place
// (each of its blocks copied into the store) and a new one is written into
// the removed file's blocks. A store written through the file system grows
// into those blocks too, and its writes there passed uncopied: the removed
// file read back changed from the snapshot. Such a store is refused now; the
// store allocated before the freeze keeps every frozen block.
TEST_P(store_removal, a_removed_files_blocks_keep_their_frozen_contents) {
    boot();
    const machine_partition &part = machine().parts[0];
    constexpr u64 pages = 48;
    write_file(part.sb, "A", 'A', pages);
    write_file(part.sb, "B", 'B', pages);
    std::vector<long long> a = sectors_of(part.sb, "A", pages);
    std::vector<long long> b = sectors_of(part.sb, "B", pages);
    session_options opts;
    opts.store_fs = part.sb;
    opts.store_on_device_bytes = GetParam().mapped_bytes;
    opts.buffer_size = 2 * 4096; // every store write goes to the file at once
    tool_session &s = new_session();
    session_start(machine(), part, opts, &s);
    if (!GetParam().mapped_bytes) {
        EXPECT_EQ(session_error(s.id), VSK_REASON_STORE_ON_DEVICE);
        return;
    }
    ASSERT_EQ(session_error(s.id), "") << printk_dump();

    ASSERT_EQ(simfs_file_unlink(part.sb, "A"), 0);
    platform_run_process("app", nullptr, [&] {
        int fd = simfs_file_open(part.sb, "B", O_RDWR, nullptr);
        ASSERT_GE(fd, 0);
        for (u64 i = 0; i < pages; i++) {
            std::string page = page_of('b', i);
            ASSERT_EQ(sys_write(fd, page.data(), page.size()), (ssize_t)PAGE_SIZE);
        }
        ASSERT_EQ(sys_fsync(fd), 0);
        sys_close(fd);
    });
    // The copies reach the store, and a store that grows takes blocks now.
    drain(s.id);
    ASSERT_EQ(simfs_sync(part.sb), 0);
    write_file(part.sb, "C", 'C', pages);
    ASSERT_GE(simfs_file_sector(part.sb, "C", 0), 0);
    ASSERT_EQ(simfs_sync(part.sb), 0);
    drain(s.id);

    expect_snapshot_pages(s.id, a, 'A');
    expect_snapshot_pages(s.id, b, 'B');
    // The store's own blocks read as at the freeze (the zeros the tool
    // wrote), not as the saved blocks the live device holds there now.
    std::vector<char> buf(PAGE_SIZE), zeros(PAGE_SIZE, 0), live(PAGE_SIZE);
    u64 store_pages = GetParam().mapped_bytes / PAGE_SIZE;
    int saved_there = 0;
    for (u64 i = 0; i < store_pages; i++) {
        long long sector = simfs_file_sector(part.sb, s.store_name.c_str(), i);
        ASSERT_GE(sector, 0);
        ASSERT_EQ(snapshot_read(s.id, (u64)sector * 512, buf.data(), buf.size()), 0);
        EXPECT_TRUE(buf == zeros) << "store page " << i;
        memdisk_read(part.md, (part_start(part) + (u64)sector) * 512, live.data(), live.size());
        saved_there += live != zeros;
    }
    EXPECT_GT(saved_there, 0) << "the live store holds no saved block";
    EXPECT_EQ(session_error(s.id), "");
}

INSTANTIATE_TEST_SUITE_P(with, store_removal,
                         ::testing::Values(removal_case{"a_file_store", 0},
                                           removal_case{"a_mapped_store", 4 << 20}),
                         [](const auto &info) { return std::string(info.param.name); });

// A write that carries pages of a live store's page cache (O_DIRECT from a
// mapping of it, splice) says nothing of where it lands: it is copied and
// recorded like any write. Whose pages a write carried let it pass uncopied
// before, onto any block of any session.
TEST_F(store_on_device, a_write_carrying_the_stores_pages_is_copied) {
    boot();
    const machine_partition &part = machine().parts[0];
    const machine_partition &other = machine().parts[1];
    stamped_blocks blocks(part, 3, 1);
    ASSERT_EQ(blocks.write(0), 0);
    session_options opts;
    opts.store_fs = other.sb; // a file store on a device no session snapshots
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();
    std::string store = s.backing_path.substr(s.backing_path.rfind('/') + 1);

    platform_run_process("root", nullptr, [&] {
        int fd = simfs_file_open(other.sb, store.c_str(), O_RDWR, nullptr);
        ASSERT_GE(fd, 0);
        struct file *f = fget((unsigned int)fd);
        ASSERT_NE(f, nullptr);
        struct page *page = alloc_page(GFP_KERNEL);
        ASSERT_NE(page, nullptr);
        memset(page_address(page), 'X', PAGE_SIZE);
        page->mapping = f->f_mapping; // a page of the store's cache
        struct bio *bio =
            bio_alloc(memdisk_bdev(part.md, part.partno), 1, REQ_OP_WRITE, GFP_KERNEL);
        bio->bi_iter.bi_sector = blocks.block(0) * 8;
        ASSERT_EQ(bio_add_page(bio, page, PAGE_SIZE, 0), (int)PAGE_SIZE);
        EXPECT_EQ(submit_bio_wait(bio), 0);
        bio_put(bio);
        page->mapping = nullptr;
        __free_page(page);
        fput(f);
        sys_close(fd);
    });
    std::vector<char> buf(PAGE_SIZE);
    ASSERT_EQ(snapshot_read(s.id, blocks.block(0) * 4096, buf.data(), buf.size()), 0);
    EXPECT_EQ(blocks.decode(buf.data(), 0), 1) << "the write landed uncopied";
    EXPECT_EQ(session_error(s.id), "");
}

struct cut_case {
    const char *name;
    bool mapped; // the store on the snapshotted device, made mutable first
};

class store_cut : public store_on_device, public ::testing::WithParamInterface<cut_case> {};

// Root cuts the store to 0 bytes while the session lives. A file store that
// its thread then zeroed a new slot of grew again, and the saved blocks read
// as zeros with every read succeeding. The session fails with its reason
// instead, and no read serves what the store no longer holds.
TEST_P(store_cut, a_store_cut_under_its_session_is_never_served) {
    boot();
    const machine_partition &part = machine().parts[0];
    const machine_partition &other = machine().parts[1];
    stamped_blocks blocks(part, 1, 4);
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    session_options opts;
    opts.store_fs = GetParam().mapped ? part.sb : other.sb;
    opts.store_on_device_bytes = GetParam().mapped ? 4 << 20 : 0;
    opts.buffer_size = 2 * 4096; // every store write goes to the file at once
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();
    std::string store =
        GetParam().mapped ? s.store_name : s.backing_path.substr(s.backing_path.rfind('/') + 1);
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    drain(s.id);

    if (GetParam().mapped) {
        EXPECT_EQ(simfs_file_truncate(opts.store_fs, store.c_str()), -EPERM) << "not immutable";
    }
    ASSERT_EQ(simfs_file_set_immutable(opts.store_fs, store.c_str(), false), 0);
    ASSERT_EQ(simfs_file_truncate(opts.store_fs, store.c_str()), 0);
    // A block of another chunk: a new slot, zeroed, which grows a file store
    // again past the slots it lost.
    stamped_blocks later(part, 64, 1);
    ASSERT_EQ(later.write(0), 0);
    drain(s.id);

    std::vector<char> buf(PAGE_SIZE);
    for (u64 i = 0; i < blocks.count(); i++)
        EXPECT_NE(snapshot_read(s.id, blocks.block(i) * 4096, buf.data(), buf.size()), 0)
            << "block " << blocks.block(i) << " served from a cut store: generation "
            << blocks.decode(buf.data(), i);
    EXPECT_EQ(session_error(s.id), VSK_REASON_STORE_CHANGED);
}

INSTANTIATE_TEST_SUITE_P(as, store_cut,
                         ::testing::Values(cut_case{"a_file_store", false},
                                           cut_case{"a_mapped_store", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A store allocated too small fills: the session fails with its reason and a
// line naming the size that holds every chunk of the device; the live disk
// takes every write.
TEST_F(store_on_device, a_full_store_fails_its_session_with_the_size_needed) {
    boot();
    const machine_partition &part = machine().parts[0];
    stamped_blocks blocks(part, 1, 64); // two chunks of 32 blocks
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    session_options opts;
    opts.store_fs = part.sb;
    opts.store_on_device_bytes = chunk_bytes; // one slot
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();
    for (u64 i = 0; i < blocks.count(); i++)
        ASSERT_EQ(blocks.write(i), 0);
    ASSERT_TRUE(eventually([&] { return session_error(s.id) != ""; }));
    EXPECT_EQ(session_error(s.id), VSK_REASON_STORE_FULL);
    u64 part_bytes = bdev_nr_sectors(memdisk_bdev(part.md, part.partno)) * 512;
    u64 every_chunk = (part_bytes + chunk_bytes - 1) / chunk_bytes * chunk_bytes;
    // The chunk is whichever came second: a block of the writer's second
    // chunk, or one the file system wrote meanwhile (its journal).
    std::string head = "vsk: ERROR: session vsk" + std::to_string(s.id) +
                       ": the store of 131072 bytes is full: chunk ";
    std::string tail = " needs slot 1; a store of " + std::to_string(every_chunk) +
                       " bytes holds every chunk of the device";
    int full_lines = 0;
    for (const printk_line &line : printk_lines_since(log_start_))
        full_lines += line.level == 3 && line.text.rfind(head, 0) == 0 &&
                      line.text.size() > tail.size() &&
                      line.text.compare(line.text.size() - tail.size(), tail.size(), tail) == 0;
    EXPECT_EQ(full_lines, 1) << printk_dump();
    for (u64 i = 0; i < blocks.count(); i++)
        EXPECT_EQ(blocks.on_disk(i), 2) << "block " << blocks.block(i);
}

// Writers that write and fsync files of the snapshotted file system while a
// freeze of it (fsfreeze, a second session's start) comes: the freeze waits
// for the writers, and the writers for the copies. A store written through
// the file system waited for the thaw at its next write, and the writers
// for room only it makes. The mapped store never waits for the file system.
enum class freeze_by { fsfreeze, second_session };

class store_freeze : public store_on_device, public ::testing::WithParamInterface<freeze_by> {};

TEST_P(store_freeze, a_freeze_completes_while_writers_copy) {
    machine_options mo;
    mo.journal_commit_ms = 50;
    boot(mo);
    const machine_partition &part = machine().parts[0];
    session_options opts;
    opts.store_fs = part.sb;
    opts.store_on_device_bytes = 10 << 20;
    tool_session &s = new_session();
    ASSERT_TRUE(session_start(machine(), part, opts, &s)) << s.last_error << printk_dump();

    std::atomic<bool> stop{false};
    stamped_blocks blocks(part, 1, VSK_QUEUE_BOUND + 512);
    std::vector<struct task_struct *> writers;
    // One large direct write, as O_DIRECT makes it: inside the file
    // system's freeze protection for all its blocks, so the freeze waits
    // for all of them to be copied.
    writers.push_back(platform_start_process("writer", nullptr, [&] {
        struct block_device *bdev = memdisk_bdev(part.md, part.partno);
        std::string data(PAGE_SIZE, 'w');
        sb_start_write(part.sb);
        for (u64 i = 0; i < blocks.count(); i++)
            EXPECT_EQ(test_write_sync(bdev, blocks.block(i) * 8, data), 0);
        sb_end_write(part.sb);
    }));
    for (int w = 0; w < 3; w++)
        writers.push_back(platform_start_process("fsyncer", nullptr, [&, w] {
            std::string name = "f" + std::to_string(w);
            for (int round = 0; !stop.load() && round < 20; round++)
                write_file(part.sb, name.c_str(), (char)('a' + w), 8);
        }));
    // A second session's start freezes the file system too, holding workLock.
    std::atomic<int> frozen{1};
    tool_session &second = new_session();
    struct task_struct *freezer = platform_start_process("fsfreeze", nullptr, [&] {
        if (GetParam() == freeze_by::fsfreeze)
            frozen = freeze_super(part.sb, FREEZE_HOLDER_USERSPACE);
        else
            frozen = session_start(machine(), part, session_options(), &second) ? 0 : -1;
    });
    bool done = eventually([&] { return frozen.load() != 1; });
    EXPECT_TRUE(done) << "the freeze never completed: "
                      << atomic_read(&queue_of(s.id)->bio_list_count) << " copies queued";
    if (!done) {
        down(&workLock);
        invalidate_session(get_cow_session_by_id(s.id), "TEST ENDS THE HANG");
        up(&workLock);
    }
    platform_join_task(freezer);
    EXPECT_EQ(frozen.load(), 0) << second.last_error;
    if (frozen.load() == 0 && GetParam() == freeze_by::fsfreeze) {
        EXPECT_EQ(thaw_super(part.sb, FREEZE_HOLDER_USERSPACE), 0);
    }
    stop = true;
    for (struct task_struct *t : writers)
        platform_join_task(t);
    if (!done)
        return;
    ASSERT_EQ(simfs_sync(part.sb), 0);
    std::vector<char> buf(PAGE_SIZE);
    for (u64 i : {(u64)0, blocks.count() / 2, blocks.count() - 1}) {
        ASSERT_EQ(snapshot_read(s.id, blocks.block(i) * 4096, buf.data(), buf.size()), 0);
        EXPECT_EQ(blocks.decode(buf.data(), i), 0) << "block " << blocks.block(i);
    }
    EXPECT_EQ(session_error(s.id), "");
}

INSTANTIATE_TEST_SUITE_P(by, store_freeze,
                         ::testing::Values(freeze_by::fsfreeze, freeze_by::second_session),
                         [](const auto &info) {
                             return std::string(info.param == freeze_by::fsfreeze
                                                    ? "fsfreeze"
                                                    : "a_second_sessions_start");
                         });
