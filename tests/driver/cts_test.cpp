// SPDX-License-Identifier: GPL-2.0
// Change-tracking sessions: which write a CTS records, its error state, its
// life across snapshot sessions and its end at unload; the agent's process test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "intercept_fixture.h"

#include "driver/common/commands.h"
#include "driver/intercept/change_records.h"
#include "driver/intercept/cow_request.h"
#include "driver/intercept/saved_sb.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "platform/model/memory.h"
#include "platform/model/rcu.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

namespace {

size_t count_nodes(struct list_head *head) {
    size_t n = 0;
    for (struct list_head *p = head->next; p != head; p = p->next)
        n++;
    return n;
}

class cts : public InterceptTest {
  protected:
    void SetUp() override {
        InterceptTest::SetUp();
        ctl_ = open_control(); // the last close would fail every CTS
        ASSERT_GE(ctl_, 0);
    }
    void TearDown() override {
        if (ctl_ >= 0)
            sys_close(ctl_);
        InterceptTest::TearDown();
    }

    // A started CTS over [start, start + nr) of disk, on the list (the unload frees it).
    struct cts_session *listed(struct gendisk *disk, u64 start, u64 nr, bool started = true) {
        struct cts_session *c = alloc_cts_session();
        c->disk_major = (u32)disk->major;
        c->disk_first_minor = (u32)disk->first_minor;
        c->start_sect = start;
        c->nr_sects = nr;
        down(&session_list_lock);
        if (started)
            start_cts(c);
        else
            list_add_tail_rcu(&c->list, &ct_list_head);
        up(&session_list_lock);
        return c;
    }

    // The CTSs that record a write of bytes at the disk sector, in list order.
    std::vector<struct cts_session *> for_write(struct block_device *bdev, u64 disk_sector,
                                                u32 bytes = 0) {
        struct bio bio = {};
        bio.bi_bdev = bdev;
        bio.bi_iter.bi_sector = disk_sector;
        bio.bi_iter.bi_size = bytes;
        std::vector<struct cts_session *> found;
        down(&session_list_lock);
        for (struct cts_session *c = get_cts_session_bio(&bio); c;
             c = next_cts_session_bio(&bio, c))
            found.push_back(c);
        up(&session_list_lock);
        return found;
    }

    int ctl_ = -1;
};

} // namespace

// A write is the extent's when part of it lies on the extent; an empty one
// (a flush) when its sector does. The sector after the extent is the next
// device's.
TEST_F(cts, get_cts_session_bio_takes_a_write_lying_partly_on_the_extent) {
    struct memdisk *md = make_disk(false, "sda"), *other = make_disk(false, "sdb");
    struct cts_session *c = listed(memdisk_disk(md), P1_START, P_LEN);
    struct block_device *p1 = memdisk_bdev(md, 1), *whole = memdisk_bdev(md, 0);
    struct {
        struct block_device *bdev;
        u64 sector;
        u32 bytes;
        bool found;
    } cases[] = {
        {p1, P1_START, 0, true},
        {p1, P1_START + P_LEN - 1, 0, true},
        {p1, P1_START + P_LEN, 0, false}, // the next device's first sector
        {p1, P1_START + P_LEN, 4096, false},
        {p1, P1_START - 1, 0, false},
        {whole, P1_START - 8, 4096, false},                   // ends where the extent begins
        {whole, P1_START - 8, 4608, true},                    // runs into it
        {whole, P1_START - 8, (u32)(P_LEN + 16) * 512, true}, // over all of it
        {whole, P1_START + P_LEN - 1, 1024, true},            // runs out of it
        {memdisk_bdev(other, 1), P1_START, 4096, false},      // same minors, another disk
    };
    for (const auto &k : cases)
        EXPECT_EQ(for_write(k.bdev, k.sector, k.bytes), k.found
                                                            ? std::vector<struct cts_session *>{c}
                                                            : std::vector<struct cts_session *>{})
            << k.sector << "+" << k.bytes;
}

// Every CTS that holds part of the write records it, in list order; one in
// error is passed over and the others still get the write.
TEST_F(cts, every_cts_holding_the_write_and_none_in_error) {
    using found = std::vector<struct cts_session *>;
    struct memdisk *md = make_disk();
    struct cts_session *p1 = listed(memdisk_disk(md), P1_START, P_LEN);
    struct cts_session *whole = listed(memdisk_disk(md), 0, 32768);
    struct cts_session *p2 = listed(memdisk_disk(md), P2_START, P_LEN);
    struct block_device *disk = memdisk_bdev(md, 0);
    EXPECT_EQ(for_write(memdisk_bdev(md, 1), P1_START + 8, 4096), (found{p1, whole}));
    EXPECT_EQ(for_write(memdisk_bdev(md, 2), P2_START, 4096), (found{whole, p2}));
    EXPECT_EQ(for_write(disk, P2_START - 8, 8192), (found{p1, whole, p2}));
    p1->error = 1;
    EXPECT_EQ(for_write(disk, P2_START - 8, 8192), (found{whole, p2}));
    whole->error = 1;
    EXPECT_EQ(for_write(memdisk_bdev(md, 1), P1_START + 8, 4096), found{});
    EXPECT_EQ(for_write(disk, P2_START - 8, 8192), found{p2});
}

TEST_F(cts, error_state_of_started_sessions_only) {
    struct memdisk *md = make_disk();
    struct gendisk *disk = memdisk_disk(md);
    struct cts_session *a = listed(disk, P1_START, P_LEN);
    struct cts_session *b = listed(disk, P2_START, P_LEN);
    struct cts_session *idle = listed(disk, 0, 32768, false);
    idle->error = 1;
    EXPECT_EQ(any_cts_has_error(), 0);

    uint64_t since = printk_seq();
    EXPECT_EQ(sys_ioctl(ctl_, IOCTL_ERROR_CTS, 0), 0);
    auto disabled = [&](u64 start) {
        return "vsk: INFO: CTS has been disabled " + std::to_string(disk->major) + "." +
               std::to_string(disk->first_minor) + "[" + std::to_string(start) + "+" +
               std::to_string(P_LEN) + "]";
    };
    EXPECT_EQ(lines_since(since, 6, disabled(P1_START)), 1) << printk_dump();
    EXPECT_EQ(lines_since(since, 6, disabled(P2_START)), 1);
    EXPECT_EQ(printk_lines_since(since).size(), 2u); // nothing for the unstarted one
    EXPECT_EQ(a->error, 1);
    EXPECT_EQ(b->error, 1);
    EXPECT_EQ(any_cts_has_error(), 1);

    cts_clear_error(a);
    EXPECT_EQ(any_cts_has_error(), 1);
    cts_clear_error(b);
    cts_clear_error(nullptr);
    cts_set_error(nullptr);
    EXPECT_EQ(any_cts_has_error(), 0);
}

TEST_F(cts, populate_and_find_by_the_session_extent) {
    struct memdisk *md = make_disk();
    struct cow_session *cs = make_test_session(B, 1, false, false);
    cs->bdev = memdisk_bdev(md, 2);
    cs->dev = memdisk_devt(md, 2);
    cs->disk_major = (u32)memdisk_disk(md)->major;
    cs->disk_first_minor = (u32)memdisk_disk(md)->first_minor;

    struct cts_session *c = alloc_cts_session();
    c->error = 1;
    c->started = 1;
    populate_cts_cs(cs, c);
    populate_cts_cs(nullptr, c);
    EXPECT_EQ(c->dev, cs->dev);
    EXPECT_EQ(c->start_sect, P2_START);
    EXPECT_EQ(c->nr_sects, P_LEN);
    EXPECT_EQ(c->error, 0);
    EXPECT_EQ(c->started, 0);

    listed(memdisk_disk(md), P1_START, P_LEN);
    EXPECT_EQ(get_cts_session_cs(cs), nullptr);
    down(&session_list_lock);
    start_cts(c);
    start_cts(c); // once only
    up(&session_list_lock);
    EXPECT_EQ(get_cts_session_cs(cs), c);
    EXPECT_EQ(count_nodes(&ct_list_head), 2u);
    free_test_session(cs);
}

TEST_F(cts, is_tkr_process_looks_at_the_first_three_letters) {
    struct {
        const char *name;
        int tkr;
    } cases[] = {{"tkr-agent", 1}, {"tkr", 1}, {"tkrx", 1}, {"tk", 0}, {"xtkr", 0}, {"TKR", 0}};
    for (const auto &c : cases) {
        std::atomic<int> got{-1};
        platform_run_process(c.name, nullptr, [&] { got = is_tkr_process(); });
        EXPECT_EQ(got.load(), c.tkr) << c.name;
    }
}

// One CTS outlives the sessions of its device and keeps its own mapping, so
// writes between two sessions are recorded too.
TEST_F(cts, a_cts_lives_on_between_sessions_of_its_device) {
    // Bio-based: every partition of the disk reaches the interception.
    struct memdisk *md = make_disk(true);
    struct block_device *p1 = memdisk_bdev(md, 1), *p2 = memdisk_bdev(md, 2);
    struct cow_session *first = session(md, 1, true);
    struct cts_session *c = first->cts;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(atomic_read(&first->ssb->mapped), 2);
    EXPECT_EQ(test_write_sync(p1, 8, block_data('a', 1)), 0);
    EXPECT_EQ(stop(first), 0);

    struct saved_sb *ssb = c->ssb;
    EXPECT_EQ(atomic_read(&ssb->mapped), 1);
    EXPECT_EQ(find_ssb(memdisk_disk(md)), ssb);
    EXPECT_EQ(test_write_sync(p1, 16, block_data('b', 2)), 0);
    EXPECT_EQ(test_write_sync(p2, 16, block_data('c', 3)), 0);   // other partition
    EXPECT_EQ(test_write_sync(p2, 0, std::string(512, 'd')), 0); // just after p1: not on it
    EXPECT_EQ(test_write_sync(p1, 8, block_data('e', 4), 0), 0);

    struct cow_session *second = session(md, 1, true, 2);
    EXPECT_EQ(second->cts, c);
    EXPECT_EQ(count_nodes(&ct_list_head), 1u);
    EXPECT_EQ(atomic_read(&ssb->mapped), 2);
    EXPECT_EQ(stop(second), 0);

    std::vector<cru_entry_v2> got(8);
    struct crr req = {};
    req.count = 8;
    req.entries = (u64)(uintptr_t)got.data();
    handle_ioctlUnblockChangeRecords(0);
    ASSERT_EQ(sys_ioctl(ctl_, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&req), 3);
    u64 sectors[] = {8, 16, 8};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].sector, sectors[i]) << i;
        EXPECT_EQ(got[i].sectors, 8u) << i;
        EXPECT_EQ(got[i].minor, (u64)MINOR(memdisk_devt(md, 1)));
    }
    EXPECT_EQ(req.tracking_ok, 1);
}

// The CTS's mapping holds the module, whose routine the disk's table calls.
// The unload command ends the CTS, which leaves the disk's table resting, and
// discards the records that name it before freeing it; once the quiet
// machine's table is taken back the module goes. A CTS without records stays
// trusted when the last handle closes, so it still records then.
TEST_F(cts, unload_ends_change_tracking_and_its_records) {
    struct memdisk *md = make_disk();
    struct gendisk *disk = memdisk_disk(md);
    const struct block_device_operations *own = disk->fops;
    struct cow_session *cs = session(md, 1, true);
    EXPECT_EQ(stop(cs), 0);
    EXPECT_NE(disk->fops, own);
    sys_close(ctl_);
    ctl_ = -1;
    EXPECT_EQ(test_write_sync(memdisk_bdev(md, 1), 8, block_data('a', 1)), 0);
    EXPECT_EQ(atomic_read(&record_list_lenght), 1);

    uint64_t since = printk_seq();
    EXPECT_EQ(unload_module(&__this_module), -EBUSY);
    EXPECT_EQ(ioctl_control(IOCTL_UNLOAD, nullptr), 0);
    EXPECT_EQ(disk->fops->submit_bio, &pass_request);
    EXPECT_FALSE(memdisk_bdev(md, 1)->bd_has_submit_bio);
    EXPECT_EQ(lines_since(since, 6, "vsk: INFO: Done flushing devices."), 1) << printk_dump();
    EXPECT_TRUE(list_empty(&record_list));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
    release_interception();
    EXPECT_EQ(disk->fops, own);
    ASSERT_EQ(unload_module(&__this_module), 0);
}

namespace {

std::atomic<bool> recorder_parked{false};
std::atomic<bool> recorder_released{false};

// Holds the first recorder at its record's allocation until released.
void park_recorder(void) {
    if (recorder_parked.exchange(true))
        return;
    while (!recorder_released.load())
        std::this_thread::yield();
}

} // namespace

// A write on a multi-queue disk has found its change tracking and is
// recording when the unload comes. The disk's table only rests, so nothing
// but the unload's grace period keeps the tracking alive under the recorder:
// the unload waits for it, and the record it makes is discarded with the
// others rather than left naming a freed tracking.
TEST_F(cts, unload_waits_for_a_write_recording_for_its_tracking) {
    struct memdisk *md = make_disk();
    struct block_device *p1 = memdisk_bdev(md, 1);
    stop(session(md, 1, true));
    recorder_parked = false;
    recorder_released = false;
    memory_set_object_hook(RECORD_CACHE_NAME, park_recorder);
    struct task_struct *writer = platform_start_process(
        "writer", nullptr, [p1] { EXPECT_EQ(test_write_sync(p1, 8, block_data('a', 1)), 0); });
    while (!recorder_parked.load())
        std::this_thread::yield();
    std::atomic<bool> unloaded{false};
    struct task_struct *unloader = platform_start_process("unloader", nullptr, [&] {
        EXPECT_EQ(ioctl_control(IOCTL_UNLOAD, nullptr), 0);
        unloaded = true;
    });
    // Either the unload ends under the parked recorder or it waits for it.
    while (!unloaded.load() && rcu_model_waiting_synchronizers() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(unloaded.load()) << "the unload ended while a write was recording";
    recorder_released = true;
    platform_join_task(writer);
    platform_join_task(unloader);
    memory_set_object_hook(RECORD_CACHE_NAME, nullptr);
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_TRUE(list_empty(&record_list));
    EXPECT_EQ(atomic_read(&record_list_lenght), 0);
}
