// SPDX-License-Identifier: GPL-2.0
// The session start, stop, thread and query commands through the control
// device, on a mounted simfs partition.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/session_machine.h"
#include "support/test_bio.h"
#include "support/test_session.h"
#include "support/user_pages.h"
#include "support/wait_for.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/control/kernel_functions.h"
#include "driver/intercept/cow_request.h"
#include "driver/intercept/saved_sb.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "platform/model/kallsyms.h"
#include "platform/model/memdisk.h"
#include "platform/model/memory.h"
#include "platform/model/modules.h"
#include "platform/model/rcu.h"
#include "platform/model/spinlock.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

namespace {

// Expected log lines are built as prefix plus text. The level goes to expect_log separately: 3
// with ERR, 6 with INFO.
const std::string ERR = "vsk: ERROR: ";
const std::string INFO = "vsk: INFO: ";

class session_start : public SessionMachineTest {
  protected:
    // Starts a session on partition 1 and expects it to get id.
    snapshot_request started(int id, u32 flags = USER_SPACE_FILE,
                             const std::string &base = "/backup/p1") {
        // The checks here are EXPECT, since gtest's ASSERT macros need a function returning void.
        // A failed start is therefore recorded and the test carries on with the request as it came
        // back.
        snapshot_request req = request(1, flags, base);
        EXPECT_EQ(start(&req), 0) << printk_dump();
        EXPECT_EQ(req.session_id, id);
        return req;
    }

    // Starting from -1 keeps a command that wrote nothing from passing for an empty list, whose
    // count is 0.
    int list_count() {
        s32 count = -1;
        EXPECT_EQ(command(IOCTL_GET_VK_LIST_COUNT, &count), 0);
        return count;
    }

    // The record is filled with 'x' first, so a test can tell the bytes the command wrote from
    // those it left alone. The id is set after the fill, which would otherwise overwrite it. The
    // command's result goes out through ret because the record itself is the return value.
    string_request string_query(unsigned int cmd, s32 id, long *ret) {
        string_request req;
        memset(&req, 'x', sizeof(req));
        req.session_id = id;
        *ret = command(cmd, &req);
        return req;
    }
};

} // namespace

TEST_F(session_start, start_fills_the_reply_and_stop_returns_the_full_backing_file_name) {
    snapshot_request req = request();
    // A stale id in the request must be replaced by the one the driver assigns, here 1.
    req.session_id = 99;
    ASSERT_EQ(start(&req), 0) << printk_dump();
    EXPECT_EQ(req.session_id, 1);
    EXPECT_EQ(req.session_count, 1);
    EXPECT_EQ(req.flags, USER_SPACE_FILE | SESSION_STARTED);
    EXPECT_GT(req.snapshot_time, 0);
    // Both durations start at the same clock reading; the frozen one ends later.
    EXPECT_GE(req.frozen_sec * 1000000000 + req.frozen_nsec,
              req.freeze_sec * 1000000000 + req.freeze_nsec);
    // The nanosecond field is the remainder below one second: 1.25 s is reported as 1 and
    // 250000000.
    EXPECT_LT(req.freeze_nsec, 1000000000);
    expect_log(6, INFO + "starting new session on device:" + devno(1) + ".");
    expect_log(6, INFO + "session started for device:" + devno(1) + " with session id: vsk1");
    EXPECT_EQ(session_count, 1);
    EXPECT_EQ(list_count(), 1);

    snapshot_request reply;
    ASSERT_EQ(stop(1, &reply), 0) << printk_dump();
    // The reply carries the name the session really used: the base "/backup/p1" with ".cow_vsk"
    // and the id added.
    EXPECT_STREQ(reply.backing_file, "/backup/p1.cow_vsk1");
    EXPECT_EQ(reply.session_count, 0);
    expect_log(6, INFO + "stopping vsk session vsk1.");
    expect_log(6, INFO + "vsk session vsk1 stopped.");
    EXPECT_EQ(list_count(), 0);
    EXPECT_EQ(session_count, 0);
}

TEST_F(session_start, session_record_takes_geometry_and_texts_from_request_and_device) {
    started(1, USER_SPACE_FILE | 0x100);
    // The record is read under workLock, and the lock is released before stop(1), because a stop
    // queues on the same lock and would wait for this thread for ever.
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(1);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->block_size, 4096u);
    EXPECT_EQ(cs->blocks_per_chunk, 32u);
    // The device number keeps the major above bit 20 and the minor below it: major 121 with minor
    // 1 gives 126877697. The next check shows that disk_first_minor belongs to the whole disk, not
    // to the partition.
    EXPECT_EQ(cs->dev, ((u32)major() << 20) | (u32)minor(1));
    EXPECT_EQ(cs->disk_first_minor, (u32)minor(0));
    EXPECT_EQ(cs->flags, USER_SPACE_FILE | 0x100);
    EXPECT_EQ(cs->user_data, 77);
    EXPECT_STREQ(cs->text->label, "label");
    EXPECT_STREQ(cs->text->real_device_path, "/dev/sdv1");
    EXPECT_STREQ(cs->text->backing_file, "/backup/p1.cow_vsk1");
    EXPECT_STREQ(cs->text->extra_path, "extra");
    // Without CHANGE_TRACKING the session has no cts, and the session alone maps the ssb, hence
    // the count of 1. With tracking the same count is 2.
    EXPECT_EQ(cs->cts, nullptr);
    EXPECT_EQ(atomic_read(&cs->ssb->mapped), 1);
    up(&workLock);
    EXPECT_EQ(stop(1), 0);
}

// The frozen duration runs from just before the freeze to just after the
// thaw: a start held up between the two (here installing the interception,
// which waits for the disk's freeze mutex) shows in it, not in the freeze's.
TEST_F(session_start, frozen_duration_ends_at_the_thaw) {
    constexpr auto HELD = std::chrono::milliseconds(100);
    struct mutex *fsfreeze = &memdisk_bdev(md_, 0)->bd_fsfreeze_mutex;
    snapshot_request req = request();
    std::atomic<long> ret{1};
    mutex_lock(fsfreeze);
    // The start needs a task of its own: it blocks on the mutex this test holds, and only this
    // thread can release it.
    struct task_struct *tool =
        platform_start_process("vskbackup", nullptr, [&] { ret = start(&req); });
    // The result is kept in a variable and asserted only after the unlock and the join. Leaving
    // the test here would keep the mutex locked and let the task go on using req and ret after
    // they are gone.
    bool held = wait_for([fsfreeze] { return mutex_waiters(fsfreeze) == 1; },
                         "the start waited for the disk's freeze mutex under its freeze");
    if (held)
        std::this_thread::sleep_for(HELD);
    mutex_unlock(fsfreeze);
    platform_join_task(tool);
    ASSERT_TRUE(held);
    ASSERT_EQ(ret.load(), 0) << printk_dump();
    s64 freeze_ns = req.freeze_sec * 1000000000 + req.freeze_nsec;
    // Both durations share their starting point, so their difference is the time between the end
    // of the freeze and the thaw. Each end reading may be off by one 4 ms jiffy, so a hold of 100
    // ms must show as at least 92 ms.
    s64 frozen_ns = req.frozen_sec * 1000000000 + req.frozen_nsec;
    // The coarse clock moves a jiffy (4 ms) at a time.
    EXPECT_GE(frozen_ns - freeze_ns, std::chrono::nanoseconds(HELD).count() - 8000000);
    EXPECT_EQ(stop(1), 0);
}

// A partition that ends inside its last file-system block: the session has a
// bit for that block too, so a write of it is copied like any other.
class session_start_short_block : public session_start {
  protected:
    // 40 * 2048 + 4 is 81924 sectors, or 10240 whole 4 KiB blocks and 4 sectors of the next one.
    static constexpr sector_t SECTORS = 40 * 2048 + 4; // 2 KiB into a last 4 KiB block
    void SetUp() override {
        // Each pair is a start sector and a length. The extra 4 sectors before the second
        // partition bring its start to 83976, a multiple of 8 and so on a 4 KiB boundary again.
        // The list is set before the base SetUp runs, so that it is in place when the machine is
        // built.
        partitions_ = {{2048, SECTORS}, {2048 + SECTORS + 4, 16 * 2048}};
        session_start::SetUp();
    }
};

TEST_F(session_start_short_block, the_last_block_that_ends_past_the_partition_is_copied) {
    // The division rounds down: 81924 * 512 / 4096 gives 10240, the index of the partial block.
    // Blocks count from 0, so the maps need 10241 bits.
    const u64 last = SECTORS * 512 / 4096;
    started(1);
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(1);
    // cs is still used after the unlock. That works because nothing else in this test stops the
    // session before the stop at the end.
    up(&workLock);
    ASSERT_NE(cs, nullptr);
    for (struct spbm *map : {cs->copying, cs->cowed, cs->reading})
        EXPECT_EQ(map->bit_count, last + 1);
    // Block 10240 begins at sector 81920, and 2048 bytes are 4 sectors, so the write ends exactly
    // at the partition's end, sector 81924.
    ASSERT_EQ(test_write_sync(memdisk_bdev(md_, 1), last * 8, std::string(2048, 'n')), 0);
    // The write went on only once its block was saved.
    EXPECT_EQ(spbm_check_bit(cs->cowed, last), 1);
    EXPECT_TRUE(is_valid_session(cs));
    EXPECT_EQ(stop(1), 0);
}

// Every refusal before the session is created leaves nothing behind and
// keeps the caller's session_id.
struct refusal_case {
    // The name becomes part of the gtest test name, so it must be unique and made of letters,
    // digits and underscores.
    const char *name;
    // Changes one thing in an otherwise acceptable request, so that the refusal can be put down to
    // that change.
    void (*edit)(snapshot_request *req);
    const char *line; // without the prefix
};

class session_start_refusal : public session_start,
                              public ::testing::WithParamInterface<refusal_case> {};

TEST_P(session_start_refusal, is_logged_and_leaves_nothing) {
    const refusal_case &c = GetParam();
    snapshot_request req = request();
    req.session_id = 42;
    c.edit(&req);
    // Opens and releases are compared as differences from here, so the check holds both for a
    // refusal before the device is opened and for one after it, as long as every open is given
    // back.
    memdisk_stats before = memdisk_get_stats(md_);
    EXPECT_EQ(start(&req), -1);
    EXPECT_EQ(req.session_id, 42);
    EXPECT_EQ(req.session_count, 0);
    EXPECT_EQ(req.flags & SESSION_STARTED, 0u);
    expect_log(3, ERR + c.line);
    memdisk_stats after = memdisk_get_stats(md_);
    EXPECT_EQ(after.opens - before.opens, after.releases - before.releases);
    EXPECT_EQ(list_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    cases, session_start_refusal,
    ::testing::Values(
        refusal_case{"snapshot_device", [](snapshot_request *r) { r->major = 121; },
                     "Can not take snapshot of Voskel Device!"},
        refusal_case{"minor_carrying_a_major",
                     [](snapshot_request *r) {
                         // The minor here is 126877697. Put together as major << 20 | minor, major
                         // 0 with this minor gives the same number as major 121 with minor 1, so a
                         // check of the major field alone would let through the major that the
                         // first case refuses.
                         r->major = 0;
                         r->minor = (121 << 20) | 1;
                     },
                     "Invalid device number (0,126877697) in snapshot request."},
        refusal_case{"label_without_nul",
                     [](snapshot_request *r) { memset(r->label, 'l', sizeof(r->label)); },
                     "Snapshot request field label is not terminated within its 256 bytes."},
        refusal_case{"extra_path_without_nul",
                     [](snapshot_request *r) { memset(r->extra_path, 'e', sizeof(r->extra_path)); },
                     "Snapshot request field extra_path is not terminated within its 4096 "
                     "bytes."},
        refusal_case{"backing_file_name_that_cannot_take_its_suffix",
                     [](snapshot_request *r) {
                         // The name is properly terminated, so it passes the check for a missing
                         // NUL. It fails on length once ".cow_vsk1" is added: 4090 + 9 = 4099
                         // bytes, more than the field's 4096.
                         memset(r->backing_file, 'b', 4090);
                         r->backing_file[4090] = 0;
                     },
                     "Backing file name of 4099 bytes does not fit in 4096 bytes with its "
                     "suffix for slot 1."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(session_start, start_of_an_unmounted_partition_is_refused_and_closes_it) {
    // Nothing is wrong with the request's fields, so this refusal comes after the device has been
    // opened. That is why exactly one open and one release are expected below.
    snapshot_request req = request(2);
    memdisk_stats before = memdisk_get_stats(md_);
    EXPECT_EQ(start(&req), -1);
    expect_log(3, ERR + "please check that the device " + devno(2) + " is mounted!");
    expect_log(3, ERR + "could not create new session for device:" + devno(2) + ".");
    memdisk_stats after = memdisk_get_stats(md_);
    EXPECT_EQ(after.opens - before.opens, 1u);
    EXPECT_EQ(after.releases - before.releases, 1u);
}

TEST_F(session_start, start_of_a_missing_device_logs_the_open_error) {
    snapshot_request req = request(1);
    // No partition has this minor, so the open itself fails. The -6 at the end of the expected
    // line is -ENXIO.
    req.minor = minor(0) + 9;
    EXPECT_EQ(start(&req), -1);
    expect_log(3, ERR + "could not get block device info for (" + std::to_string(major()) + "," +
                      std::to_string(minor(0) + 9) +
                      "), please check that the device is mounted: -6");
}

namespace {

std::atomic<struct task_struct *> parked_writer{nullptr};
std::atomic<bool> writer_parked{false};
std::atomic<bool> writer_released{false};

// Holds the chosen writer at its first test of a bitmap, before it takes
// the bitmap's lock.
void park_writer(void) {
    if (current != parked_writer.load() || writer_parked.exchange(true))
        return;
    while (!writer_released.load())
        std::this_thread::yield();
}

} // namespace

// A rewrite of a saved block selects its session without session_list_lock,
// inside a read-side section, and takes the session's users count there. The
// stop waits for such sections before it counts the users: a write that
// found the session before the shutdown mark is counted, or the stop would
// end (and the session be freed) under it.
TEST_F(session_start, the_stop_waits_for_a_write_selecting_the_session_without_the_lock) {
    started(1);
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(1);
    up(&workLock);
    ASSERT_NE(cs, nullptr);
    const u64 block = 1000, sector = block * (cs->block_size / SECTOR_SIZE);
    std::string data(cs->block_size, 'n');
    struct block_device *p1 = memdisk_bdev(md_, 1);
    ASSERT_EQ(test_write_sync(p1, sector, data), 0);
    ASSERT_TRUE(wait_for([cs, block] { return spbm_check_bit(cs->cowed, block) == 1; },
                         "the block was saved"));
    writer_parked = false;
    writer_released = false;
    spin_model_set_acquire_hook(&cs->cowed->lock, park_writer);
    struct task_struct *writer = platform_start_process("writer", nullptr, [&] {
        parked_writer = current;
        EXPECT_EQ(test_write_sync(p1, sector, data), 0);
    });
    while (!writer_parked.load())
        std::this_thread::yield();
    std::atomic<long> stopped{1};
    std::atomic<bool> stop_done{false};
    struct task_struct *stopper = platform_start_process("vskbackup", nullptr, [&] {
        stopped = stop(1);
        stop_done = true;
    });
    while (!stop_done.load() && rcu_model_waiting_synchronizers() == 0)
        std::this_thread::yield();
    // Waiting for the writer's section before anything of the stop is done.
    EXPECT_FALSE(stop_done.load());
    EXPECT_EQ(session_count, 1);
    writer_released = true;
    platform_join_task(writer);
    platform_join_task(stopper);
    spin_model_set_acquire_hook(nullptr, nullptr);
    parked_writer = nullptr;
    EXPECT_EQ(stopped.load(), 0);
    EXPECT_EQ(session_count, 0);
}

// A zoned disk is refused before anything of the session is built, and its
// table stays the disk's own.
TEST_F(session_start, start_of_a_zoned_device_is_refused) {
    struct memdisk *zoned = memdisk_create({.name = "sdz", .size_bytes = 1 << 20, .zoned = true});
    ASSERT_NE(zoned, nullptr);
    const struct block_device_operations *own = memdisk_disk(zoned)->fops;
    snapshot_request req = request(1);
    req.major = MAJOR(memdisk_devt(zoned, 0));
    req.minor = MINOR(memdisk_devt(zoned, 0));
    std::string dev = "(" + std::to_string(req.major) + "," + std::to_string(req.minor) + ")";
    EXPECT_EQ(start(&req), -1);
    expect_log(3, ERR + "can not snapshot zoned device " + dev + ".");
    expect_log(3, ERR + "could not create new session for device:" + dev + ".");
    EXPECT_EQ(memdisk_disk(zoned)->fops, own);
    EXPECT_EQ(session_count, 0);
    memdisk_stats stats = memdisk_get_stats(zoned);
    EXPECT_EQ(stats.opens, stats.releases);
    memdisk_destroy(zoned);
}

// A device claimed by something other than a mounted file system has no
// block size to snapshot by.
TEST_F(session_start, device_held_by_something_else_counts_as_not_mounted) {
    // The address of this variable identifies the holder that claims the device. The same address
    // must be passed to blkdev_put to give the claim back.
    static int other_holder;
    struct block_device *held = blkdev_get_by_dev(
        memdisk_devt(md_, 2), BLK_OPEN_READ | BLK_OPEN_WRITE, &other_holder, nullptr);
    ASSERT_FALSE(IS_ERR(held));
    snapshot_request req = request(2);
    EXPECT_EQ(start(&req), -1);
    expect_log(3, ERR + "please check that the device " + devno(2) + " is mounted!");
    blkdev_put(held, &other_holder);
}

TEST_F(session_start, start_without_user_space_file_freezes_thaws_and_gives_everything_back) {
    // With no flags set, the start is refused late, after the disk has been intercepted. The
    // checks below therefore look at what remains on the disk as well as at the session counters.
    snapshot_request req = request(1, 0);
    EXPECT_EQ(start(&req), -1);
    expect_log(3, ERR + "Error: USER_SPACE_FILE was not set!");
    expect_log(3, ERR + "could not start new session for device:" + devno(1) + ".");
    EXPECT_EQ(req.session_count, 0);
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(list_count(), 0);
    // The disk's table rests in it and holds the module.
    EXPECT_EQ(module_refcount(&__this_module), 1);
    // The driver's table stays in the disk after the failed start, but with pass_request as its
    // submit routine, since no session is left to serve.
    EXPECT_EQ(memdisk_disk(md_)->fops->submit_bio, &pass_request);
}

// A fresh load knows no routine for a multi-queue disk's requests to go to
// after the interception until the tool hands it over: the start is refused
// before anything goes into the disk, and a start after the hand-over works.
TEST_F(session_start, start_on_a_multi_queue_disk_before_its_routine_is_handed_over_is_refused) {
    // Clearing the routine puts the driver into the state of a fresh load.
    WRITE_ONCE(default_request_fn, nullptr);
    // The table's address is remembered so that the test can show it was never exchanged. Unlike
    // the refusal for a missing USER_SPACE_FILE, this one leaves no resting table, so the module
    // count below is 0 and not 1.
    const struct block_device_operations *own = memdisk_disk(md_)->fops;
    snapshot_request req = request();
    EXPECT_EQ(start(&req), -1);
    expect_log(3, ERR +
                      "can not start mapping: no block-layer submit routine (blk_mq_submit_bio) "
                      "handed over for multi-queue device " +
                      devno(0));
    expect_log(3, ERR + "could not start new session for device:" + devno(1) + ".");
    EXPECT_EQ(memdisk_disk(md_)->fops, own);
    EXPECT_EQ(find_ssb(memdisk_disk(md_)), nullptr);
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(list_count(), 0);
    EXPECT_EQ(module_refcount(&__this_module), 0);

    // The command takes a pointer to a 64-bit variable holding the routine's address, not the
    // address itself.
    u64 submit = kallsyms_lookup_name("blk_mq_submit_bio");
    ASSERT_EQ(command(IOCTL_SET_DEFAULT_REQUEST_FN_ABS, &submit), 0);
    EXPECT_EQ(started(1).session_id, 1);
    EXPECT_EQ(stop(1), 0);
}

TEST_F(session_start, seventeenth_session_is_refused_with_the_count_sixteen) {
    // All sixteen sessions share one partition and one base name. The id in each suffix keeps
    // their backing files apart.
    for (int i = 1; i <= 16; i++)
        started(i);
    snapshot_request req = request();
    req.session_id = 5;
    EXPECT_EQ(start(&req), -1);
    // The refused request still learns the current count, while its session_id keeps the caller's
    // 5.
    EXPECT_EQ(req.session_count, 16);
    EXPECT_EQ(req.session_id, 5);
    expect_log(3, ERR + "Reached max simultaneous snapshots. Can not create new snapshots!");
    for (int i = 1; i <= 16; i++)
        EXPECT_EQ(stop(i), 0);
    EXPECT_EQ(session_count, 0);
}

TEST_F(session_start, full_backing_file_name_of_a_live_session_is_refused_with_minus_two) {
    started(1);
    // Sharing the base "/backup/p1" is no conflict, because the second session's file ends in
    // vsk2. The refused request below instead gives as its base the complete file name of session
    // 1.
    snapshot_request same_base = started(2);
    EXPECT_EQ(same_base.session_id, 2);
    snapshot_request req = request(1, USER_SPACE_FILE, "/backup/p1.cow_vsk1");
    EXPECT_EQ(start(&req), -1);
    // The command's own result is -1 as for other refusals, so the -2 in session_id is what lets
    // the tool recognise a name already in use.
    EXPECT_EQ(req.session_id, -2);
    expect_log(3, ERR + "Backing file `/backup/p1.cow_vsk1' is already in use by another active "
                        "session.");
    long ret;
    string_request text = string_query(IOCTL_GET_BACKING_FILE, 2, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_STREQ(text.text, "/backup/p1.cow_vsk2");
    EXPECT_EQ(stop(1), 0);
    EXPECT_EQ(stop(2), 0);
}

TEST_F(session_start, stop_of_an_id_without_a_session_returns_zero) {
    snapshot_request reply;
    EXPECT_EQ(stop(7, &reply), 0);
    EXPECT_EQ(reply.session_count, 0);
    // The return value is 0 with or without a session, so the empty name is what shows that
    // nothing was stopped.
    EXPECT_EQ(reply.backing_file[0], 0);
}

// The disk's resting table holds the module until reboot, so it can never be
// removed and loaded again: the unload command ends every session and the
// change tracking, says so, and the driver takes sessions again.
TEST_F(session_start, unload_command_on_a_module_a_resting_table_pins_accepts_new_sessions) {
    started(1);
    started(2, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/p2");
    // A session pins the module.
    EXPECT_EQ(unload_module(&__this_module), -EBUSY);
    EXPECT_EQ(command(IOCTL_UNLOAD, nullptr), 0);
    expect_log(6, INFO + "vsk session vsk1 stopped.");
    expect_log(6, INFO + "vsk session vsk2 stopped.");
    expect_log(6, INFO + "vsk driver has been shutdown.");
    expect_log(6, INFO + "a disk keeps the driver's resting table: the module stays loaded until "
                         "reboot; new sessions are accepted again.");
    EXPECT_EQ(session_count, 0);
    EXPECT_TRUE(list_empty(&ct_list_head));
    EXPECT_EQ(shutdown_requested, 0);
    // The disk's resting table holds the module until it is taken back.
    EXPECT_EQ(unload_module(&__this_module), -EBUSY);
    started(1);
    EXPECT_EQ(stop(1), 0);
    release_interception();
    EXPECT_EQ(unload_module(&__this_module), 0);
}

namespace {
class session_start_bio_based : public session_start {
  protected:
    session_start_bio_based() { bio_based_ = true; }
};
} // namespace

// A bio-based disk gets its own table back: nothing keeps the module, which
// is to be removed, and the driver refuses sessions until then.
TEST_F(session_start_bio_based, unload_command_where_the_module_can_go_refuses_new_sessions) {
    started(1);
    EXPECT_EQ(command(IOCTL_UNLOAD, nullptr), 0);
    expect_log(6, INFO + "vsk session vsk1 stopped.");
    EXPECT_EQ(log_count(6, INFO + "a disk keeps the driver's resting table: the module stays "
                                  "loaded until reboot; new sessions are accepted again."),
              0);
    EXPECT_EQ(shutdown_requested, 1);
    snapshot_request req = request();
    EXPECT_EQ(start(&req), -1);
    expect_log(3, ERR + "Driver is currently not accepting new Voskel sessions request.");
    EXPECT_EQ(unload_module(&__this_module), 0);
}

TEST_F(session_start, change_tracking_session_outlives_the_session_and_is_reused) {
    // The agent's handle: with the last one closed, change tracking fails.
    int agent = open_control();
    started(1, USER_SPACE_FILE | CHANGE_TRACKING);
    down(&workLock);
    struct cow_session *cs = get_cow_session_by_id(1);
    // cts and ssb are used again after the session is stopped, when cs may no longer be touched.
    // The change-tracking session stays on its list and keeps its mapping of the ssb, so both
    // pointers remain valid.
    struct cts_session *cts = cs->cts;
    ASSERT_NE(cts, nullptr);
    EXPECT_EQ(cts->started, 1);
    EXPECT_EQ(atomic_read(&cts->mapped), 1);
    struct saved_sb *ssb = cs->ssb;
    // One mapping belongs to the session and one to its change tracking. The stop gives back the
    // first, so the count goes from 2 to 1, and the next start brings it to 2 again.
    EXPECT_EQ(atomic_read(&ssb->mapped), 2);
    up(&workLock);
    ASSERT_EQ(stop(1), 0);
    EXPECT_EQ(atomic_read(&ssb->mapped), 1);
    EXPECT_EQ(list_count(), 0);
    EXPECT_FALSE(list_empty(&ct_list_head));

    // The error is set by hand so that the second start can be seen to clear it when it takes the
    // same change-tracking session into use again.
    cts->error = 1;
    started(1, USER_SPACE_FILE | CHANGE_TRACKING, "/backup/again");
    down(&workLock);
    EXPECT_EQ(get_cow_session_by_id(1)->cts, cts);
    EXPECT_EQ(cts->error, 0);
    EXPECT_EQ(atomic_read(&ssb->mapped), 2);
    up(&workLock);
    // The list is circular, so the entry after the first being the head means there is no second
    // entry. The list was found not empty above.
    EXPECT_EQ(ct_list_head.next->next, &ct_list_head) << "one change-tracking session";
    ASSERT_EQ(stop(1), 0);
    sys_close(agent);
}

// Nobody is left to collect the records once the last handle is closed.
TEST_F(session_start, last_close_fails_the_change_tracking_of_live_sessions) {
    int tool = open_control();
    started(1, USER_SPACE_FILE | CHANGE_TRACKING);
    // The list held nothing before this start, so its first entry is the change-tracking session
    // just made.
    struct cts_session *cts = list_first_entry(&ct_list_head, struct cts_session, list);
    EXPECT_EQ(cts->error, 0);
    sys_close(tool);
    EXPECT_EQ(cts->error, 1);
    EXPECT_EQ(list_count(), 1) << "the session itself goes on";
    EXPECT_EQ(stop(1), 0);
}

TEST_F(session_start, query_commands_report_the_running_sessions_oldest_first) {
    started(1);
    started(2);
    started(3);

    session_info fixed[16];
    // The fill makes an untouched entry recognisable: four bytes of 0x5a read back as the id
    // 0x5a5a5a5a.
    memset(fixed, 0x5a, sizeof(fixed));
    ASSERT_EQ(command(IOCTL_GET_VK_LIST, fixed), 0);
    EXPECT_EQ(fixed[0].session_id, 1);
    EXPECT_EQ(fixed[2].session_id, 3);
    EXPECT_EQ(fixed[0].block_size, 4096u);
    EXPECT_EQ(fixed[0].flags, USER_SPACE_FILE);
    EXPECT_EQ(fixed[0].error, 0);
    EXPECT_EQ(fixed[3].session_id, 0x5a5a5a5a) << "entries after the last keep the caller's bytes";

    session_info counted[2];
    memset(counted, 0x5a, sizeof(counted));
    // Three sessions are running and the buffer has room for two entries, but the count says 1, so
    // the second entry must keep its fill.
    session_list_request list = {1, {}, (u64)(uintptr_t)counted};
    ASSERT_EQ(command(IOCTL_GET_VK_LIST2, &list), 0);
    EXPECT_EQ(counted[0].session_id, 1);
    EXPECT_EQ(counted[1].session_id, 0x5a5a5a5a) << "count 1 writes one entry";

    snapshot_request dev = request();
    // With the id cleared, the 1 found afterwards must come from the lookup by device. All three
    // sessions are on partition 1, so the same query for partition 2 fails.
    dev.session_id = 0;
    ASSERT_EQ(command(IOCTL_GET_VK_DEV, &dev), 0);
    EXPECT_EQ(dev.session_id, 1) << "the older session of the device";
    snapshot_request other = request(2);
    EXPECT_EQ(command(IOCTL_GET_VK_DEV, &other), -1);

    long ret;
    // The returned record is a temporary. Its text may be compared here because it lives until the
    // end of the full expression, but a pointer to it must not be kept.
    EXPECT_STREQ(string_query(IOCTL_GET_DEV_PATH, 2, &ret).text, "/dev/sdv1");
    EXPECT_EQ(ret, 0);
    string_request missing = string_query(IOCTL_GET_DEV_PATH, 9, &ret);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(missing.text[0], 'x') << "the record goes back as sent";
    string_request healthy = string_query(IOCTL_GET_SESSION_ERROR, 3, &ret);
    EXPECT_EQ(ret, 0);
    // The comparison covers 256 bytes by explicit length, as a string comparison would stop at the
    // first NUL. A healthy session clears just these 256 bytes and leaves byte 256 as sent.
    EXPECT_EQ(std::string(healthy.text, 256), std::string(256, '\0'));
    EXPECT_EQ(healthy.text[256], 'x');
    down(&workLock);
    // Session 2 is failed by hand under workLock. The queries then show it both as a text and as
    // the error field of fixed[1], the second oldest entry.
    invalidate_session(get_cow_session_by_id(2), VSK_REASON_FILE_ERROR);
    up(&workLock);
    EXPECT_STREQ(string_query(IOCTL_GET_SESSION_ERROR, 2, &ret).text, "FILE ERROR");
    ASSERT_EQ(command(IOCTL_GET_VK_LIST, fixed), 0);
    EXPECT_EQ(fixed[1].error, 1);
    string_request none = string_query(IOCTL_GET_SESSION_ERROR, 9, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_STREQ(none.text, "NO ERROR");
    // For an id without a session the reply reaches to the last byte of the text, unlike the 256
    // bytes cleared for a healthy session.
    EXPECT_EQ(none.text[4095], 0);

    for (int id = 1; id <= 3; id++)
        EXPECT_EQ(stop(id), 0);
}

TEST_F(session_start, empty_lists_leave_the_fixed_buffer_and_zero_the_counted_one) {
    session_info fixed[16];
    memset(fixed, 0x5a, sizeof(fixed));
    ASSERT_EQ(command(IOCTL_GET_VK_LIST, fixed), 0);
    EXPECT_EQ(fixed[0].session_id, 0x5a5a5a5a);

    session_info counted[3];
    memset(counted, 0x5a, sizeof(counted));
    session_list_request list = {3, {}, (u64)(uintptr_t)counted};
    // The counted list writes as many entries as were asked for and zeroes those without a
    // session, so here all three become zero. The fixed list above writes nothing when no session
    // runs.
    ASSERT_EQ(command(IOCTL_GET_VK_LIST2, &list), 0);
    for (const session_info &i : counted)
        EXPECT_EQ(i.session_id, 0);

    // A count of -1 gives no size that can be allocated, so it ends in the allocation error.
    list.count = -1;
    EXPECT_EQ(command(IOCTL_GET_VK_LIST2, &list), -1);
    expect_log(3, ERR + "Could not allocate session list.");
}

TEST_F(session_start, thread_wait_times_out_and_no_thread_shutdown_stops_the_session) {
    snapshot_request req = started(1);
    // Nothing in this test starts a backing thread, so the wait can end only by its time limit.
    // The session survives the time-out and is still there for the shutdown below.
    EXPECT_EQ(command(IOCTL_THREAD_WAIT_TIMEOUT, &req), -1);
    expect_log(3, ERR + "Backing thread for session 1 did not start after 30000 msecs!");
    uint64_t before = printk_seq();
    EXPECT_EQ(command(IOCTL_LIST_LOKCS, nullptr), 0);
    EXPECT_EQ(printk_lines_since(before).size(), 0u) << "no IO thread, no line";

    // The result is -1 although the shutdown succeeds: it tells the tool that the session had no
    // threads. The second call finds no session and returns 0.
    EXPECT_EQ(command(IOCTL_NO_THREAD_SHUTDOWN, &req), -1);
    expect_log(3, ERR + "voskel session vsk1 had no threads running, shutting down!");
    expect_log(6, INFO + "vsk session vsk1 stopped.");
    EXPECT_EQ(list_count(), 0);
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(command(IOCTL_NO_THREAD_SHUTDOWN, &req), 0) << "no session: nothing done";
}

// Commands queue on workLock in arrival order, so a test that holds it can
// line them up and let them run one after the other.
static int lock_waiters(struct semaphore *sem) {
    unsigned long flags;
    int waiters = 0;
    struct list_head *pos;
    // The semaphore's own spinlock guards its wait list, and down and up change that list. Without
    // it the walk could follow an entry just being unlinked.
    spin_lock_irqsave(&sem->lock, flags);
    list_for_each(pos, &sem->wait_list) waiters++;
    spin_unlock_irqrestore(&sem->lock, flags);
    return waiters;
}

// Waits until at least n tasks queue on the semaphore, for 200000 rounds of 50 microseconds, or 10
// seconds and more. Running out returns false, so the test fails instead of hanging. The caller
// must hold the semaphore throughout, or the queue could drain between two looks.
static bool until_lock_waiters(struct semaphore *sem, int n) {
    for (int i = 0; i < 200000; i++) {
        if (lock_waiters(sem) >= n)
            return true;
        usleep(50);
    }
    return false;
}

static bool until_work_lock_waiters(int n) {
    return until_lock_waiters(&workLock, n);
}

// A write that found a session under session_list_lock holds it before the
// unload marks the session stopping and waits for its holders, or the unload
// would free it under the write. The test plays that write, between its
// lookup and its hold.
TEST_F(session_start, unload_waits_for_a_write_that_found_the_session_first) {
    started(1);
    struct cow_session *cs = get_cow_session_by_id(1);
    ASSERT_NE(cs, nullptr);
    // Commands return 0 or -1 here, so -100 means that the unload has not returned yet.
    std::atomic<long> unload_ret{-100};
    // The unload needs this lock to mark the session, so it is held before the unload starts and
    // the unload must stop at it.
    down(&session_list_lock);
    struct task_struct *u = platform_start_process(
        "tool", nullptr, [&] { unload_ret.store(command(IOCTL_UNLOAD, nullptr)); });
    ASSERT_TRUE(until_lock_waiters(&session_list_lock, 1));
    EXPECT_FALSE(is_shutdown(cs)) << "marked stopping while a write was selecting it";
    // The hold must be taken before session_list_lock is released. In the other order the unload
    // could find no users and free the session first.
    inc_users(cs);
    up(&session_list_lock);
    // Gives an unload that does not wait 20 ms to finish and be noticed. cs must not be used after
    // dec_users below, since the unload may then free it.
    usleep(20000);
    EXPECT_EQ(unload_ret.load(), -100) << "the unload did not wait for the write's hold";
    EXPECT_EQ(session_count, 1);
    dec_users(cs);
    platform_join_task(u);
    EXPECT_EQ(unload_ret.load(), 0);
    EXPECT_EQ(session_count, 0);
    release_interception();
}

// The no-thread shutdown decides on one session and must stop that one: a
// stop and a start that run in between free the id and hand it to a new,
// healthy session, which must survive.
TEST_F(session_start, no_thread_shutdown_stops_the_session_it_judged_not_a_successor) {
    started(1);
    std::atomic<long> shutdown_ret{-100}, stop_ret{-100}, start_ret{-100};
    snapshot_request next = request(1, USER_SPACE_FILE, "/backup/next");
    // Holding workLock makes the three commands queue. Each is seen waiting before the next is
    // launched, which fixes the order as shutdown, stop, start.
    down(&workLock);
    struct task_struct *n = platform_start_process("tool", nullptr, [&] {
        snapshot_request req = request();
        req.session_id = 1;
        shutdown_ret.store(command(IOCTL_NO_THREAD_SHUTDOWN, &req));
    });
    ASSERT_TRUE(until_work_lock_waiters(1));
    struct task_struct *s =
        platform_start_process("tool", nullptr, [&] { stop_ret.store(stop(1)); });
    ASSERT_TRUE(until_work_lock_waiters(2));
    struct task_struct *t =
        platform_start_process("tool", nullptr, [&] { start_ret.store(start(&next)); });
    ASSERT_TRUE(until_work_lock_waiters(3));
    up(&workLock);
    platform_join_task(n);
    platform_join_task(s);
    platform_join_task(t);

    EXPECT_EQ(shutdown_ret.load(), -1);
    // Whichever of the first two commands ends the old session, the stop returns 0, because a
    // missing id is no error. The start then finds id 1 free and takes it.
    EXPECT_EQ(stop_ret.load(), 0);
    ASSERT_EQ(start_ret.load(), 0) << printk_dump();
    EXPECT_EQ(next.session_id, 1);
    ASSERT_EQ(list_count(), 1) << "the new session was stopped\n" << printk_dump();
    down(&workLock);
    struct cow_session *survivor = get_cow_session_by_id(1);
    // The old and the new session have the same id, so the backing file name is what proves that
    // the survivor is the new one.
    EXPECT_STREQ(survivor->text->backing_file, "/backup/next.cow_vsk1");
    EXPECT_EQ(atomic_read(&survivor->error), 0);
    up(&workLock);
    EXPECT_EQ(stop(1), 0);
}

// Queries and the count in a stop's reply run beside starts and stops; what
// they read of a session and of the count must be settled by the locks they
// hold, not caught half-way (the thread sanitizer build checks this).
TEST_F(session_start, queries_and_replies_beside_starts_and_stops_read_settled_values) {
    std::atomic<bool> done{false};
    std::atomic<long> failures{0}, polls{0};
    struct task_struct *poller = platform_start_process("poller", nullptr, [&] {
        int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
        while (!done.load()) {
            session_info list[16];
            memset(list, 0, sizeof(list));
            failures += sys_ioctl(ctl, IOCTL_GET_VK_LIST, (unsigned long)list) != 0;
            snapshot_request dev = request();
            // The result is ignored because this lookup rightly fails whenever the poll falls
            // between two sessions.
            sys_ioctl(ctl, IOCTL_GET_VK_DEV, (unsigned long)&dev);
            snapshot_request none = request();
            // No session gets the id 200, so this stop ends nothing and serves just to read the
            // count in its reply. One session at a time runs here, so the count must be 0 or 1.
            none.session_id = 200;
            failures += sys_ioctl(ctl, IOCTL_STOP_VK, (unsigned long)&none) != 0;
            failures += none.session_count < 0 || none.session_count > 1;
            polls++;
            usleep(200);
        }
        sys_close(ctl);
    });
    // The poller gets a few rounds of its own in each state.
    auto let_poll = [&] {
        // Two more polls are awaited because one may already have been under way when the state
        // changed. The second is then sure to run entirely in the new state. The loop is bounded,
        // so a stuck poller cannot hang the test here.
        long from = polls.load();
        for (int i = 0; i < 200000 && polls.load() < from + 2; i++)
            usleep(50);
    };
    for (int round = 0; round < 8; round++) {
        started(1);
        let_poll();
        EXPECT_EQ(stop(1), 0);
        let_poll();
    }
    done.store(true);
    platform_join_task(poller);
    // Eight rounds with two waits of two polls each make at least 32.
    EXPECT_GE(polls.load(), 32);
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(session_start, set_cow_file_returns_one_and_changes_nothing) {
    set_file_request file;
    memset(&file, 0, sizeof(file));
    EXPECT_EQ(command(IOCTL_SET_COW_FILE, &file), 1);
    EXPECT_EQ(command(IOCTL_SET_COW_FILE, nullptr), 1);
    // The spelling "requset" is part of the driver's message, so the expected text has to keep it.
    expect_log(3, ERR + "Could not copy set file requset from user space.");
}

// Every allocation of a start may fail: the start then fails with its line,
// nothing is left behind, and the driver stays usable.
class session_start_sweep : public session_start, public ::testing::WithParamInterface<u32> {};

TEST_P(session_start_sweep, start_survives_each_allocation_failure) {
    // Pass n makes the nth allocation of the start fail. The loop ends with the first pass in
    // which no failure was injected, meaning that the start made fewer than n allocations.
    long n = 1;
    for (; n < 1000; n++) {
        snapshot_request req = request(1, GetParam());
        bool tracked_before = !list_empty(&ct_list_head);
        memory_state before = memory_snapshot();
        memory_fail_nth(n);
        long ret = start(&req);
        bool injected = memory_injected_failures() > 0;
        memory_fail_clear();
        // A start may succeed even with an injected failure, and its session is then stopped. A
        // start that fails must have had a failure injected, or something else is wrong.
        if (ret == 0) {
            ASSERT_EQ(stop(req.session_id), 0);
        } else {
            EXPECT_TRUE(injected) << "n=" << n << "\n" << printk_dump();
        }
        EXPECT_EQ(session_count, 0);
        EXPECT_EQ(list_count(), 0);
        // A change-tracking session that got started stays, and so does the
        // table it maps; everything else goes once a resting table is taken back.
        release_resting_tables();
        // The comparison is skipped in a pass that creates the change-tracking session, because
        // its memory stays on purpose. Later passes reuse it, the list is non-empty both before
        // and after, and leaks are checked again.
        if (tracked_before == !list_empty(&ct_list_head)) {
            EXPECT_EQ(memory_leaks_since(before), "") << "n=" << n;
        }
        if (!injected)
            break;
    }
    EXPECT_LT(n, 1000);
    // If the injection did not work, the first pass would already leave the loop with n = 1, and
    // the sweep would pass without testing anything.
    EXPECT_GT(n, 10) << "the start allocates more than this";
}

INSTANTIATE_TEST_SUITE_P(flags, session_start_sweep,
                         ::testing::Values(USER_SPACE_FILE, USER_SPACE_FILE | CHANGE_TRACKING));

// A record that cannot be read: the command fails with its line and the
// driver's state stays as it was.
struct unreadable_case {
    const char *name;
    unsigned int cmd;
    long result;
    const char *line; // nullptr: none
};

class session_command_unreadable : public session_start,
                                   public ::testing::WithParamInterface<unreadable_case> {};

TEST_P(session_command_unreadable, fails_with_its_line) {
    const unreadable_case &c = GetParam();
    // A running session gives the driver some state that a failed command could damage. The log
    // position is taken after this start, so the start's own lines are not counted.
    started(1);
    user_pages pages;
    uint64_t before = printk_seq();
    EXPECT_EQ(command(c.cmd, pages.none()), c.result);
    if (c.line)
        EXPECT_EQ(lines_since(before, 3, ERR + c.line), 1) << printk_dump();
    else
        EXPECT_EQ(printk_lines_since(before).size(), 0u);
    EXPECT_EQ(list_count(), 1);
    EXPECT_EQ(stop(1), 0);
}

// Most cases fail while the request is read and log that. The fixed list takes no request and
// fails on writing its entries, for which no line is expected. The set file command returns 1 even
// on failure.
INSTANTIATE_TEST_SUITE_P(
    cases, session_command_unreadable,
    ::testing::Values(unreadable_case{"stop", IOCTL_STOP_VK, -1,
                                      "Could not copy snapshot request from user space."},
                      unreadable_case{"start", IOCTL_START_VK2, -1,
                                      "Could not copy snapshot request from user space."},
                      unreadable_case{"device_lookup", IOCTL_GET_VK_DEV, -1,
                                      "Could not copy snapshot request from user space."},
                      unreadable_case{"thread_wait", IOCTL_THREAD_WAIT_TIMEOUT, -1,
                                      "Could not copy snapshot request from user space."},
                      unreadable_case{"no_thread_shutdown", IOCTL_NO_THREAD_SHUTDOWN, -1,
                                      "Could not copy snapshot request from user space."},
                      unreadable_case{"device_path", IOCTL_GET_DEV_PATH, -1,
                                      "Could not copy string request from user space."},
                      unreadable_case{"session_error", IOCTL_GET_SESSION_ERROR, -1,
                                      "Could not copy string request from user space."},
                      unreadable_case{"counted_list", IOCTL_GET_VK_LIST2, -1,
                                      "Could not copy session list requset from user space."},
                      unreadable_case{"fixed_list", IOCTL_GET_VK_LIST, -1, nullptr},
                      unreadable_case{"set_cow_file", IOCTL_SET_COW_FILE, 1,
                                      "Could not copy set file requset from user space."}),
    [](const auto &info) { return std::string(info.param.name); });

// A start whose reply cannot reach the tool leaves no session: nobody would
// know its id.
TEST_F(session_start, start_whose_reply_cannot_be_written_is_undone) {
    size_t bytes = 4 * 4096;
    void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    snapshot_request req = request();
    memcpy(mem, &req, sizeof(req));
    // The page is made read-only after the request has been copied in. The driver can then read
    // the request and start the session, and fails only when it writes the reply.
    mprotect(mem, bytes, PROT_READ);
    EXPECT_EQ(command(IOCTL_START_VK2, mem), -1);
    expect_log(3, ERR + "Could not copy snapshot request to user space.");
    // The session really was started before it was undone, so its start line is in the log
    // although the command returns -1.
    expect_log(6, INFO + "session started for device:" + devno(1) + " with session id: vsk1");
    EXPECT_EQ(list_count(), 0);
    EXPECT_EQ(session_count, 0);
    EXPECT_EQ(module_refcount(&__this_module), 1); // the resting table
    munmap(mem, bytes);
}
