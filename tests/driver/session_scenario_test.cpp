// SPDX-License-Identifier: GPL-2.0
// Whole sessions as the backup tool and the change-tracking agent run them,
// through the command set and the device nodes only: a snapshot of a live,
// written partition reads back exactly as it was at the freeze, and the
// change records cover every write.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/session_machine.h"
#include "support/test_session.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/intercept/change_records.h"
#include "driver/intercept/cow_request.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "platform/blkdev.h"
#include "platform/model/clock.h"
#include "platform/model/devnodes.h"
#include "platform/model/hostfile.h"
#include "platform/model/kallsyms.h"
#include "platform/model/memdisk.h"
#include "platform/model/simfs.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

namespace {

constexpr u32 BLOCK = 4096;
constexpr u64 STAMPED_BLOCKS = 1024; // stamped before the snapshot; the rest are zero
constexpr u64 WRITTEN_RANGE = 2048;  // writers write blocks below this
constexpr u32 IO_BUFFER = 64 * 1024;

// Polls cond with a bound on the rounds; no wall-clock assertion.
template <typename Cond> bool eventually(Cond cond) {
    for (int i = 0; i < 200000; i++) {
        if (cond())
            return true;
        usleep(100);
    }
    return false;
}

class session_scenario : public SessionMachineTest {
  protected:
    void SetUp() override {
        SessionMachineTest::SetUp();
        ASSERT_EQ(mknod_blk("/dev/vsk1", MKDEV(121, 1)), 0);
        ASSERT_EQ(mknod_blk("/dev/vsk2", MKDEV(121, 2)), 0);
        base_ = make_temp_file("vsk_scenario");
        ASSERT_FALSE(base_.empty());
        for (u64 b = 0; b < STAMPED_BLOCKS; b++)
            ASSERT_EQ(simfs_write_stamp(sb_, b, 1), 0);
    }

    void TearDown() override {
        stop_writers_.store(true);
        join(&writers_);
        join(&tool_threads_);
        join(&tools_);
        unlink(base_.c_str());
        for (int i = 1; i <= 2; i++)
            unlink((base_ + ".cow_vsk" + std::to_string(i)).c_str());
        SessionMachineTest::TearDown();
    }

    // The tool's IO thread: a thread of the tool's process that opens the
    // real backing file and serves the session inside command 39.
    struct task_struct *start_io_thread(struct task_struct *tool, int id, std::atomic<long> *rc) {
        std::string path = base_ + ".cow_vsk" + std::to_string(id);
        struct task_struct *t = platform_start_thread(tool, [=] {
            int fd = hostfile_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, nullptr);
            char *buffer = (char *)aligned_alloc(4096, IO_BUFFER);
            io_thread_request req = {0, id, fd, (s32)IO_BUFFER, (u64)(uintptr_t)buffer};
            int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
            rc->store(sys_ioctl(ctl, IOCTL_RUN_IO_THREAD, (unsigned long)&req));
            sys_close(ctl);
            sys_close(fd);
            free(buffer);
        });
        tool_threads_.push_back(t);
        return t;
    }

    static void join(std::vector<struct task_struct *> *tasks) {
        for (struct task_struct *t : *tasks)
            platform_join_task(t);
        tasks->clear();
    }

    // Writers on the live partition: stamped writes of blocks below
    // WRITTEN_RANGE, synced often so they reach the disk while the snapshot
    // is read. Every block written is remembered.
    struct task_struct *start_writer(int seed) {
        struct task_struct *t = platform_start_process("writer", nullptr, [=, this] {
            std::mt19937 rng(seed);
            for (u32 gen = 2; !stop_writers_.load(); gen++) {
                u64 b = rng() % WRITTEN_RANGE;
                ASSERT_EQ(simfs_write_stamp(sb_, b, gen), 0);
                {
                    std::lock_guard<std::mutex> g(written_lock_);
                    written_.insert(b);
                }
                if (gen % 8 == 0)
                    simfs_sync(sb_);
                writes_.fetch_add(1);
            }
            simfs_sync(sb_);
        });
        writers_.push_back(t);
        return t;
    }

    // What block b of the snapshot must hold: its state at the freeze.
    static std::vector<u8> frozen_block(u64 b) {
        std::vector<u8> want(BLOCK, 0);
        if (b < STAMPED_BLOCKS)
            simfs_stamp_fill(want.data(), BLOCK, b, 1);
        return want;
    }

    // Starts the session of req and writes blocks 0-7, whose copies then
    // wait for an IO thread; in the tool's process.
    void start_without_io_thread(int ctl, snapshot_request *req) {
        ASSERT_EQ(sys_ioctl(ctl, IOCTL_START_VK2, (unsigned long)req), 0);
        for (u64 b = 0; b < 8; b++)
            ASSERT_EQ(simfs_write_stamp(sb_, b, 9), 0);
        ASSERT_EQ(simfs_sync(sb_), 0);
    }

    // Reads blocks [0, count) of /dev/vskN in a child of the tool; the number
    // of blocks that differ from the frozen state, or -1 when it cannot open.
    long read_snapshot_in_child(struct task_struct *tool, int id, u64 count) {
        std::atomic<long> differing{-1};
        std::string node = "/dev/vsk" + std::to_string(id);
        platform_run_process("vskread", tool, [&] {
            int fd = sys_open(node.c_str(), O_RDONLY);
            if (fd < 0)
                return;
            long bad = 0;
            std::vector<u8> got(BLOCK);
            for (u64 b = 0; b < count; b++) {
                ssize_t n = sys_pread(fd, got.data(), BLOCK, (long long)(b * BLOCK));
                bad += n != (ssize_t)BLOCK || got != frozen_block(b);
            }
            sys_close(fd);
            differing.store(bad);
        });
        return differing.load();
    }

    // Fetches every queued change record as the agent does: an unblock so
    // the retrieval does not wait, then one retrieval of all there is.
    static std::vector<cru_entry_v2> fetch_changes(int *tracking_ok) {
        std::vector<cru_entry_v2> records;
        platform_run_process("tkr-agent", nullptr, [&] {
            int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
            for (;;) {
                crr probe = {0, 0, 0, {}, 0};
                sys_ioctl(ctl, IOCTL_UNBLOCK_CHANGE_RECORDS, 0);
                ASSERT_EQ(sys_ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&probe), 0);
                if (probe.remaining == 0)
                    break;
                std::vector<cru_entry_v2> batch(probe.remaining);
                crr req = {probe.remaining, 0, 0, {}, (u64)(uintptr_t)batch.data()};
                long n = sys_ioctl(ctl, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&req);
                ASSERT_GT(n, 0);
                records.insert(records.end(), batch.begin(), batch.begin() + n);
                *tracking_ok = req.tracking_ok;
            }
            sys_close(ctl);
        });
        return records;
    }

    // Whether the records of the partition cover every sector of block b.
    bool covered(const std::vector<cru_entry_v2> &records, u64 b) const {
        u64 first = b * (BLOCK / 512), last = first + BLOCK / 512;
        std::vector<bool> seen(BLOCK / 512, false);
        for (const cru_entry_v2 &r : records) {
            if (r.major != (u64)major() || r.minor != (u64)minor(1))
                continue;
            for (u64 s = std::max(first, r.sector); s < std::min(last, r.sector + r.sectors); s++)
                seen[s - first] = true;
        }
        for (bool s : seen)
            if (!s)
                return false;
        return true;
    }

    std::string base_;
    std::vector<struct task_struct *> tools_, tool_threads_, writers_;
    std::atomic<bool> stop_writers_{false};
    std::atomic<long> writes_{0};
    std::mutex written_lock_;
    std::set<u64> written_;
};

} // namespace

TEST_F(session_scenario, snapshot_of_a_written_partition_reads_frozen_and_tracks_every_write) {
    std::atomic<int> phase{0};     // test -> tool: 1 read, 2 stop, 3 second session, 4 close
    std::atomic<int> tool_step{0}; // tool -> test
    std::atomic<long> io_rc{-1}, second_io_rc{-1};
    snapshot_request first_reply, second_reply, stop_reply, second_stop_reply;
    long start_rc = -1, wait_rc = -1, stop_rc = -1, second_start_rc = -1, second_stop_rc = -1;
    long snapshot_differs = -2, fn_rc = -1;
    struct task_struct *tool = nullptr;

    tool = platform_start_process("vskbackup", nullptr, [&] {
        int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
        function_address_request fn = {kallsyms_lookup_name("blk_mq_submit_bio")};
        fn_rc = sys_ioctl(ctl, IOCTL_SET_DEFAULT_REQUEST_FN_ABS, (unsigned long)&fn);

        first_reply = request(1, CHANGE_TRACKING | USER_SPACE_FILE, base_);
        start_rc = sys_ioctl(ctl, IOCTL_START_VK2, (unsigned long)&first_reply);
        if (start_rc == 0) {
            start_io_thread(current, first_reply.session_id, &io_rc);
            wait_rc = sys_ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, (unsigned long)&first_reply);
        }
        tool_step.store(1);
        eventually([&] { return phase.load() >= 1; });
        snapshot_differs = read_snapshot_in_child(current, 1, WRITTEN_RANGE + 16);
        tool_step.store(2);

        eventually([&] { return phase.load() >= 2; });
        stop_reply = first_reply;
        stop_rc = sys_ioctl(ctl, IOCTL_STOP_VK, (unsigned long)&stop_reply);
        tool_step.store(3);

        eventually([&] { return phase.load() >= 3; });
        second_reply = request(1, CHANGE_TRACKING | USER_SPACE_FILE, base_);
        second_start_rc = sys_ioctl(ctl, IOCTL_START_VK2, (unsigned long)&second_reply);
        if (second_start_rc == 0) {
            start_io_thread(current, second_reply.session_id, &second_io_rc);
            sys_ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, (unsigned long)&second_reply);
        }
        tool_step.store(4);

        eventually([&] { return phase.load() >= 4; });
        second_stop_reply = second_reply;
        second_stop_rc = sys_ioctl(ctl, IOCTL_STOP_VK, (unsigned long)&second_stop_reply);
        sys_close(ctl);
    });
    tools_.push_back(tool);

    ASSERT_TRUE(eventually([&] { return tool_step.load() >= 1; }));
    ASSERT_EQ(fn_rc, 0);
    ASSERT_EQ(start_rc, 0) << printk_dump();
    EXPECT_EQ(first_reply.session_id, 1);
    EXPECT_EQ(first_reply.session_count, 1);
    EXPECT_EQ(wait_rc, 0) << "the IO thread registered";

    // Writers run on the live partition while a child of the tool reads the snapshot.
    start_writer(1);
    start_writer(2);
    ASSERT_TRUE(eventually([&] { return writes_.load() > 200; }));
    phase.store(1);
    ASSERT_TRUE(eventually([&] { return tool_step.load() >= 2; }));
    EXPECT_EQ(snapshot_differs, 0) << "the snapshot shows the partition as it was frozen";
    stop_writers_.store(true);
    join(&writers_);
    simfs_sync(sb_);

    int tracking_ok = -1;
    std::vector<cru_entry_v2> records = fetch_changes(&tracking_ok);
    EXPECT_EQ(tracking_ok, 1);
    {
        std::lock_guard<std::mutex> g(written_lock_);
        ASSERT_FALSE(written_.empty());
        std::vector<u64> unrecorded;
        for (u64 b : written_)
            if (!covered(records, b))
                unrecorded.push_back(b);
        EXPECT_EQ(unrecorded.size(), 0u)
            << "of " << written_.size() << " written blocks, e.g. block "
            << (unrecorded.empty() ? 0 : unrecorded[0]);
    }

    phase.store(2);
    ASSERT_TRUE(eventually([&] { return tool_step.load() >= 3; }));
    EXPECT_EQ(stop_rc, 0);
    EXPECT_EQ(std::string(stop_reply.backing_file), base_ + ".cow_vsk1");
    EXPECT_EQ(stop_reply.session_count, 0);
    ASSERT_TRUE(eventually([&] { return io_rc.load() == 0; })) << "the IO thread returned";

    // The change-tracking session outlives the session and keeps recording.
    ASSERT_FALSE(list_empty(&ct_list_head));
    struct cts_session *cts = list_first_entry(&ct_list_head, struct cts_session, list);
    EXPECT_EQ(atomic_read(&cts->mapped), 1);
    ASSERT_EQ(simfs_write_stamp(sb_, 7, 1000), 0);
    ASSERT_EQ(simfs_sync(sb_), 0);
    records = fetch_changes(&tracking_ok);
    EXPECT_TRUE(covered(records, 7)) << "a write between sessions is recorded";

    phase.store(3);
    ASSERT_TRUE(eventually([&] { return tool_step.load() >= 4; }));
    ASSERT_EQ(second_start_rc, 0) << printk_dump();
    EXPECT_EQ(second_reply.session_id, 1) << "the lowest free slot again";
    down(&workLock);
    struct cow_session *second = get_cow_session_by_id(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->cts, cts) << "the second session reuses the change tracking";
    EXPECT_EQ(ct_list_head.next->next, &ct_list_head);
    up(&workLock);
    phase.store(4);
    join(&tools_);
    join(&tool_threads_);
    EXPECT_EQ(second_stop_rc, 0);
    EXPECT_EQ(std::string(second_stop_reply.backing_file), base_ + ".cow_vsk1");
    EXPECT_EQ(second_io_rc.load(), 0);

    // Unload stops everything: the disk gets its own operations back.
    uint64_t before_unload = printk_seq();
    unload_now();
    EXPECT_EQ(lines_since(before_unload, 6, "vsk: INFO: vsk driver has been shutdown."), 1);
    EXPECT_EQ(memdisk_disk(md_)->fops->submit_bio, nullptr);
    EXPECT_FALSE(memdisk_bdev(md_, 1)->bd_has_submit_bio);
}

// A stop while another process holds the snapshot device open is refused
// after five attempts, each with its shutdown line and the device's users.
TEST_F(session_scenario, stop_while_the_snapshot_device_is_held_open_is_refused) {
    std::atomic<int> held{0}, release{0};
    long first_stop = 0, second_stop = -1, unload_rc = 0, restart_rc = 0;
    pid_t holder_pid = 0;
    uint64_t before = printk_seq(), after_stop = 0;

    struct task_struct *tool = platform_start_process("vskbackup", nullptr, [&] {
        int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
        snapshot_request req = request(1, USER_SPACE_FILE, base_);
        ASSERT_EQ(sys_ioctl(ctl, IOCTL_START_VK2, (unsigned long)&req), 0);
        struct task_struct *holder = platform_start_process("holder", current, [&] {
            int fd = sys_open("/dev/vsk1", O_RDONLY);
            held.store(fd >= 0 ? 1 : -1);
            eventually([&] { return release.load() != 0; });
            sys_close(fd);
        });
        holder_pid = holder->pid;
        eventually([&] { return held.load() != 0; });
        first_stop = sys_ioctl(ctl, IOCTL_STOP_VK, (unsigned long)&req);
        after_stop = printk_seq();
        unload_rc = sys_ioctl(ctl, IOCTL_UNLOAD, 0);
        snapshot_request again = request(1, USER_SPACE_FILE, base_ + "x");
        restart_rc = sys_ioctl(ctl, IOCTL_START_VK2, (unsigned long)&again);
        release.store(1);
        platform_join_task(holder);
        second_stop = sys_ioctl(ctl, IOCTL_STOP_VK, (unsigned long)&req);
        sys_close(ctl);
    });
    platform_join_task(tool);

    ASSERT_EQ(held.load(), 1) << printk_dump();
    EXPECT_EQ(first_stop, -1);
    for (int attempt = 1; attempt <= 5; attempt++)
        EXPECT_EQ(lines_since(before, 6,
                              "vsk: INFO: Shutdown request " + std::to_string(attempt) +
                                  " on vsk1 with 1 users and 0 tkr users.") -
                      lines_since(after_stop, 6,
                                  "vsk: INFO: Shutdown request " + std::to_string(attempt) +
                                      " on vsk1 with 1 users and 0 tkr users."),
                  1)
            << printk_dump();
    EXPECT_EQ(lines_since(before, 6,
                          "vsk: INFO: DEVICE USER: " + std::to_string(minor(1)) + "," +
                              std::to_string(holder_pid) + ",holder : 1"),
              10)
        << "one per attempt of the stop and of the unload";
    EXPECT_EQ(lines_since(before, 3,
                          "vsk: ERROR: Can not stop mounted vsk session vsk1, please unmount and "
                          "try again."),
              2)
        << "the stop's and the unload's";
    // The unload command fails the same way, and from then on no session starts.
    EXPECT_EQ(unload_rc, -1);
    EXPECT_EQ(lines_since(after_stop, 3, "vsk: ERROR: could not stop all vsk sessions!"), 1);
    EXPECT_EQ(restart_rc, -1);
    EXPECT_EQ(lines_since(after_stop, 3,
                          "vsk: ERROR: Driver is currently not accepting new Voskel sessions "
                          "request."),
              1);
    EXPECT_EQ(second_stop, 0) << "once the holder closed, the stop goes through";
    EXPECT_EQ(session_count, 0);
}

// A session whose IO thread never comes: the wait gives up after 30000 ms,
// and the no-thread shutdown stops it; what writes queued for the thread
// meanwhile is failed and freed.
TEST_F(session_scenario, session_without_io_thread_is_shut_down_by_no_thread_command) {
    long wait_rc = 0, shutdown_rc = 0;
    uint64_t before = printk_seq();
    platform_run_process("vskbackup", nullptr, [&] {
        int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
        snapshot_request req = request(1, USER_SPACE_FILE, base_);
        ASSERT_NO_FATAL_FAILURE(start_without_io_thread(ctl, &req));
        wait_rc = sys_ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, (unsigned long)&req);
        shutdown_rc = sys_ioctl(ctl, IOCTL_NO_THREAD_SHUTDOWN, (unsigned long)&req);
        sys_close(ctl);
    });
    EXPECT_EQ(wait_rc, -1);
    EXPECT_EQ(lines_since(before, 3,
                          "vsk: ERROR: Backing thread for session 1 did not start after 30000 "
                          "msecs!"),
              1);
    EXPECT_EQ(shutdown_rc, -1);
    EXPECT_EQ(lines_since(before, 3,
                          "vsk: ERROR: voskel session vsk1 had no threads running, shutting down!"),
              1);
    EXPECT_EQ(lines_since(before, 6, "vsk: INFO: vsk session vsk1 stopped."), 1);
    EXPECT_EQ(session_count, 0);
    // The writes themselves reached the disk.
    std::vector<u8> got(BLOCK), want(BLOCK);
    simfs_stamp_fill(want.data(), BLOCK, 3, 9);
    memdisk_read(md_, (2048 + 3 * 8) * 512, got.data(), BLOCK);
    EXPECT_EQ(got, want);
}

// Sessions on two partitions of one disk share its interception: it stays
// while either runs and goes with the last.
TEST_F(session_scenario, interception_stays_until_the_last_session_of_the_disk_stops) {
    simfs_options fs;
    fs.block_size = 1024;
    struct super_block *second_fs = simfs_mount(memdisk_devt(md_, 2), &fs);
    ASSERT_FALSE(IS_ERR(second_fs));
    struct gendisk *disk = memdisk_disk(md_);
    const struct block_device_operations *own = disk->fops;

    snapshot_request p1 = request(1, USER_SPACE_FILE, base_);
    snapshot_request p2 = request(2, USER_SPACE_FILE, base_);
    ASSERT_EQ(start(&p1), 0) << printk_dump();
    ASSERT_EQ(start(&p2), 0) << printk_dump();
    EXPECT_EQ(p2.session_id, 2);
    down(&workLock);
    EXPECT_EQ(get_cow_session_by_id(2)->block_size, 1024u);
    EXPECT_EQ(get_cow_session_by_id(2)->blocks_per_chunk, 128u);
    up(&workLock);
    EXPECT_NE(disk->fops, own);
    EXPECT_EQ(disk->fops->submit_bio, cow_request);

    ASSERT_EQ(stop(1), 0);
    EXPECT_EQ(disk->fops->submit_bio, cow_request) << "the second session still needs it";
    ASSERT_EQ(stop(2), 0);
    // The disk's own table has no routine: ours rests in the disk, passing
    // requests on, until the quiet machine takes it back.
    EXPECT_EQ(disk->fops->submit_bio, &pass_request);
    EXPECT_FALSE(memdisk_bdev(md_, 1)->bd_has_submit_bio);
    EXPECT_FALSE(memdisk_bdev(md_, 2)->bd_has_submit_bio);
    release_interception();
    EXPECT_EQ(disk->fops, own);
    EXPECT_EQ(simfs_unmount(second_fs), 0);
}

// A snapshotted disk removed under a live session: the session fails with
// its line and reason when the disk goes, not only at its stop, and the
// snapshot reads fail with EIO.
class session_scenario_vanishing : public session_scenario {
  protected:
    struct outcome {
        long read_rc = 1, stop_rc = -1;
        std::string error_text;
    };

    // A session with its IO thread; vanish() makes the disk go, then a child
    // of the tool reads a block the snapshot takes from the live device.
    outcome run(const std::function<void()> &vanish) {
        outcome o;
        std::atomic<long> io_rc{-1};
        platform_run_process("vskbackup", nullptr, [&] {
            int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
            snapshot_request req = request(1, USER_SPACE_FILE, base_);
            ASSERT_EQ(sys_ioctl(ctl, IOCTL_START_VK2, (unsigned long)&req), 0) << printk_dump();
            struct task_struct *io = start_io_thread(current, 1, &io_rc);
            ASSERT_EQ(sys_ioctl(ctl, IOCTL_THREAD_WAIT_TIMEOUT, (unsigned long)&req), 0);
            vanish();
            EXPECT_TRUE(eventually([&] { return session_error_text(1) != ""; }))
                << "no error before the read" << printk_dump();
            platform_run_process("vskread", current, [&] {
                int fd = sys_open("/dev/vsk1", O_RDONLY);
                std::vector<u8> got(BLOCK);
                o.read_rc = fd < 0 ? fd : sys_pread(fd, got.data(), BLOCK, 100 * BLOCK);
                if (fd >= 0)
                    sys_close(fd);
            });
            o.error_text = session_error_text(1);
            o.stop_rc = sys_ioctl(ctl, IOCTL_STOP_VK, (unsigned long)&req);
            platform_join_task(io);
            tool_threads_.clear();
            sys_close(ctl);
        });
        return o;
    }

    std::string session_error_text(s32 id) const {
        string_request req;
        memset(&req, 0, sizeof(req));
        req.session_id = id;
        if (ioctl_control(IOCTL_GET_SESSION_ERROR, &req) != 0)
            return "?";
        return req.text;
    }
};

TEST_F(session_scenario_vanishing, a_removed_disk_fails_its_session_when_it_goes) {
    uint64_t before = printk_seq();
    outcome o = run([&] {
        EXPECT_EQ(simfs_unmount(sb_), 0);
        sb_ = nullptr;
        memdisk_unplug(md_);
    });
    EXPECT_EQ(o.error_text, "DEVICE GONE");
    EXPECT_EQ(lines_since(before, 3,
                          "vsk: ERROR: the snapshotted device (" + std::to_string(major()) + "," +
                              std::to_string(minor(1)) +
                              ") of session vsk1 is gone; the session fails."),
              1)
        << printk_dump();
    EXPECT_EQ(o.read_rc, -EIO);
    EXPECT_EQ(o.stop_rc, 0);
    EXPECT_EQ(session_count, 0);
    // The removed disk still holds the container's table, which cannot be
    // given back to it: the container stays until the disk itself is freed
    // (on a host, until reboot). Then the module can go.
    memdisk_destroy(md_);
    md_ = nullptr;
}

// A stop of a session without an IO thread that the snapshot device's opener
// refused completes once the opener lets go: by closing it, or by its
// process ending with the device open. Nothing else would stop it once the
// tool has gone.
TEST_F(session_scenario, thread_less_session_whose_stop_an_opener_refused_ends_at_its_last_close) {
    for (bool exits_holding : {false, true}) {
        SCOPED_TRACE(exits_holding ? "the opener's process ends" : "the opener closes");
        std::atomic<int> held{0}, release{0};
        long shutdown_rc = 0;
        int listed = -1;
        uint64_t before = printk_seq();
        platform_run_process("vskbackup", nullptr, [&] {
            int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
            snapshot_request req = request(1, USER_SPACE_FILE, base_);
            ASSERT_NO_FATAL_FAILURE(start_without_io_thread(ctl, &req));
            struct task_struct *holder = platform_start_process("vskread", current, [&] {
                int fd = sys_open("/dev/vsk1", O_RDONLY);
                held.store(fd >= 0 ? 1 : -1);
                eventually([&] { return release.load() != 0; });
                if (!exits_holding)
                    sys_close(fd);
            });
            eventually([&] { return held.load() != 0; });
            shutdown_rc = sys_ioctl(ctl, IOCTL_NO_THREAD_SHUTDOWN, (unsigned long)&req);
            listed = (int)READ_ONCE(session_count);
            release.store(1);
            platform_join_task(holder);
            sys_close(ctl);
        });
        ASSERT_EQ(held.load(), 1) << printk_dump();
        EXPECT_EQ(shutdown_rc, -1);
        EXPECT_EQ(listed, 1) << "stopped while the opener held the device";
        EXPECT_TRUE(eventually([] { return READ_ONCE(session_count) == 0; })) << printk_dump();
        EXPECT_TRUE(eventually([&] {
            return lines_since(before, 6, "vsk: INFO: vsk session vsk1 stopped.") == 1;
        })) << printk_dump();
        EXPECT_EQ(lines_since(before, 3,
                              "vsk: ERROR: Can not stop mounted vsk session vsk1, please unmount "
                              "and try again."),
                  1);
    }
}

// A reader of the snapshot device waits for an IO thread that never came.
// The no-thread shutdown, and a plain stop as well, fail what is queued for
// the thread with EIO: the reader returns, lets go of the device, and the
// stop completes instead of being refused for ever.
TEST_F(session_scenario, reader_waiting_for_an_io_thread_that_never_came_gets_eio) {
    struct stop_case {
        unsigned int cmd;
        long result;
    };
    // The reader has the stop's retries (5 s of model time) to return and
    // close the device: at the fixture's speed they last 5 ms of host time,
    // which a loaded host can take before the reader runs again.
    platform_set_clock_speed(50);
    // The unload stops every session as the stop command does.
    for (const stop_case &c :
         {stop_case{IOCTL_NO_THREAD_SHUTDOWN, -1}, {IOCTL_STOP_VK, 0}, {IOCTL_UNLOAD, 0}}) {
        SCOPED_TRACE(c.cmd);
        std::atomic<long> read_rc{1};
        long stop_rc = 1;
        bool reader_returned = false;
        uint64_t before = printk_seq();
        platform_run_process("vskbackup", nullptr, [&] {
            int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
            snapshot_request req = request(1, USER_SPACE_FILE, base_);
            ASSERT_NO_FATAL_FAILURE(start_without_io_thread(ctl, &req));
            struct task_struct *reader = platform_start_process("vskread", current, [&] {
                int fd = sys_open("/dev/vsk1", O_RDONLY);
                std::vector<u8> got(BLOCK);
                read_rc.store(fd < 0 ? fd : sys_pread(fd, got.data(), BLOCK, 0));
                if (fd >= 0)
                    sys_close(fd);
            });
            EXPECT_TRUE(eventually([&] {
                return __atomic_load_n(&reader->__state, __ATOMIC_SEQ_CST) != TASK_RUNNING;
            })) << "the reader never waited";
            stop_rc = sys_ioctl(ctl, c.cmd, (unsigned long)&req);
            reader_returned = eventually([&] { return read_rc.load() != 1; });
            if (!reader_returned) {
                // It would hold the device, and this test, for ever.
                ADD_FAILURE() << "the reader never returned";
                std::_Exit(1);
            }
            platform_join_task(reader);
            sys_close(ctl);
        });
        EXPECT_EQ(read_rc.load(), -EIO);
        EXPECT_EQ(stop_rc, c.result) << printk_dump();
        EXPECT_EQ(lines_since(before, 6, "vsk: INFO: vsk session vsk1 stopped."), 1);
        EXPECT_EQ(session_count, 0);
    }
}
