// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>
#include <thread>
#include <vector>

#include "support/snapshot_fixture.h"
#include "support/wait_for.h"

#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "platform/model/blkdev.h"
#include "platform/model/devnodes.h"
#include "platform/model/memory.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

namespace {

// The block driver "clone" is registered when its major cannot be taken.
bool clone_driver_registered() {
    if (register_blkdev(CLONE_MAJOR, "probe") != 0)
        return true;
    // Gives the major back at once, or the probe itself would keep the driver from registering.
    unregister_blkdev(CLONE_MAJOR, "probe");
    return false;
}

std::string info(const std::string &text) {
    return "vsk: INFO: " + text;
}
std::string error(const std::string &text) {
    return "vsk: ERROR: " + text;
}

} // namespace

class snapdev_clone : public SnapshotTest {};

TEST_F(snapdev_clone, blkdev_clone_creates_vsk1_with_one_page_limits) {
    ASSERT_TRUE(start_session());
    struct clone *c = clone();
    ASSERT_NE(c, nullptr);
    struct gendisk *disk = c->disk;

    EXPECT_EQ(id_, 1);
    EXPECT_EQ(atomic_read(&clone_count), 1);
    EXPECT_TRUE(clone_driver_registered());
    EXPECT_EQ(c->owner_pid, tool_.task()->pid);
    EXPECT_EQ(c->dev, cs_->dev);
    EXPECT_EQ(c->session, cs_);
    EXPECT_EQ(c->bdev, cs_->bdev);
    EXPECT_STREQ(disk->disk_name, "vsk1");
    EXPECT_EQ(disk->major, CLONE_MAJOR);
    EXPECT_EQ(disk->first_minor, 1);
    EXPECT_EQ(disk->minors, 1);
    EXPECT_TRUE(disk->flags & GENHD_FL_NO_PART);
    EXPECT_EQ(disk->fops, &clone_bd_op);
    EXPECT_EQ(disk->private_data, c);
    EXPECT_EQ(get_capacity(disk), P1_SECTORS);
    EXPECT_EQ(blk_model_lookup(MKDEV(CLONE_MAJOR, 1)), disk->part0);

    // One page is 4096 bytes, or 8 sectors of 512, so a request is held to 8 sectors in one
    // segment. The 4095 masks keep segments aligned to the page and from crossing its edge.
    const struct queue_limits &l = disk->queue->limits;
    EXPECT_EQ(l.max_hw_sectors, 8u);
    EXPECT_EQ(l.max_dev_sectors, 0u); // no cap of its own: max_hw_sectors is the cap
    EXPECT_EQ(l.max_sectors, 8u);
    EXPECT_EQ(l.max_integrity_segments, 0u);
    EXPECT_EQ(l.max_segments, 1u);
    EXPECT_EQ(l.virt_boundary_mask, 4095u);
    EXPECT_EQ(l.dma_alignment, 4095u);
    EXPECT_EQ(l.seg_boundary_mask, 4095u);
    EXPECT_EQ(l.bounce, BLK_BOUNCE_NONE);
    // The virtual boundary, set after the 4096 cap, lifts it.
    EXPECT_EQ(l.max_segment_size, UINT32_MAX);
    EXPECT_EQ(disk->queue->queuedata, c);
}

// The session's own device takes slot 1, so the next two get 2 and 3. Emptying slot 1 makes it the
// lowest free one, and the next creation returns it, not 4. The driver goes away when the third
// removal brings the count to 0 and comes back with the next creation.
TEST_F(snapdev_clone, slots_are_reused_lowest_first_and_the_driver_follows_the_count) {
    ASSERT_TRUE(start_session());
    EXPECT_EQ(create_device(), 2);
    EXPECT_EQ(create_device(), 3);
    EXPECT_EQ(blkdev_unclone(1), 0);
    EXPECT_EQ(next_replica(), 1);
    EXPECT_EQ(create_device(), 1);
    EXPECT_EQ(atomic_read(&clone_count), 3);

    for (int n : {1, 2, 3})
        EXPECT_EQ(blkdev_unclone(n), 0);
    EXPECT_EQ(atomic_read(&clone_count), 0);
    EXPECT_FALSE(clone_driver_registered());
    EXPECT_EQ(blk_model_lookup(MKDEV(CLONE_MAJOR, 2)), nullptr);

    id_ = create_device(); // registers the driver again
    EXPECT_EQ(id_, 1);
    EXPECT_TRUE(clone_driver_registered());
}

TEST_F(snapdev_clone, blkdev_clone_256th_device_is_refused) {
    build_session();
    // Numbers start at 1, so 256 slots hold 255 devices, and next_replica answers CLONE_SLOTS once
    // none is free.
    for (int n = 1; n < CLONE_SLOTS; n++)
        ASSERT_EQ(create_device(), n);
    EXPECT_EQ(next_replica(), CLONE_SLOTS);

    EXPECT_EQ(create_device(), -EBUSY);
    expect_log(3, error("max 256 writers supported"));
    expect_log(3, error("could not create new replica for device (8,1)."));
    EXPECT_EQ(atomic_read(&clone_count), 255);
    EXPECT_TRUE(clone_driver_registered());

    for (int n = 1; n < CLONE_SLOTS; n++)
        blkdev_unclone(n);
    EXPECT_FALSE(clone_driver_registered());
}

// line is null where the failing step logs nothing of its own and just the general message is
// expected.
struct creation_failure {
    const char *name;
    long fail_nth; // allocation of blkdev_clone that fails
    const char *line;
};

class snapdev_clone_failure : public SnapshotTest,
                              public ::testing::WithParamInterface<creation_failure> {};

TEST_P(snapdev_clone_failure, first_device_that_fails_leaves_the_driver_unregistered) {
    build_session();
    const creation_failure &f = GetParam();
    int ret = 0;
    as_tool([&] {
        // Armed right before the call, so the number counts the allocations of blkdev_clone
        // itself.
        memory_fail_nth(f.fail_nth);
        ret = blkdev_clone(cs_->dev, cs_);
        memory_fail_clear();
    });
    EXPECT_EQ(ret, -ENOMEM);
    if (f.line)
        expect_log(3, error(f.line));
    expect_log(3, error("could not create new replica for device (8,1)."));
    EXPECT_EQ(atomic_read(&clone_count), 0);
    EXPECT_FALSE(clone_driver_registered());

    // Getting 1 again shows that the failed attempt kept no slot and that the driver can be
    // registered anew.
    id_ = create_device();
    EXPECT_EQ(id_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    allocations, snapdev_clone_failure,
    ::testing::Values(creation_failure{"clone_record", 1, nullptr},
                      creation_failure{"disk", 2, "clone_setup: failed to alloc_disk"},
                      creation_failure{"disk_queue", 3, "clone_setup: failed to alloc_disk"}),
    [](const auto &info) { return std::string(info.param.name); });

// The caller gets a plain -1 here, unlike the -EBUSY of a full table or the -ENOMEM of a failed
// allocation, and the count is left at 0.
TEST_F(snapdev_clone, blkdev_clone_fails_when_the_major_is_taken) {
    build_session();
    ASSERT_EQ(register_blkdev(CLONE_MAJOR, "other"), 0);
    EXPECT_EQ(create_device(), -1);
    expect_log(3, error("could not register clone device driver."));
    unregister_blkdev(CLONE_MAJOR, "other");
    EXPECT_EQ(atomic_read(&clone_count), 0);
}

TEST_F(snapdev_clone, unknown_slots_are_logged_by_unclone_and_ignored_by_shutdown) {
    ASSERT_TRUE(start_session());
    // Below the table, the slot that is not handed out, an empty slot and one past the end.
    // Removal and shutdown answer 0 for them, so callers can't tell from the result that nothing
    // was there.
    for (int index : {-1, 0, 7, 256}) {
        EXPECT_EQ(blkdev_unclone(index), 0);
        expect_log(3, error("[" + std::to_string(index) + "] not found in replicas"));
        EXPECT_EQ(blkdev_shutdown(index), 0);
    }
    EXPECT_EQ(get_blkdev_replica(-1), nullptr);
    EXPECT_EQ(get_blkdev_replica(256), nullptr);
    EXPECT_EQ(atomic_read(&clone_count), 1);
}

class snapdev_open : public SnapshotTest {};

TEST_F(snapdev_open, descendants_of_the_tool_open_an_unrelated_process_gets_EACCES) {
    ASSERT_TRUE(start_session());
    long child = 0, grandchild = 0, unrelated = 0;
    pid_t unrelated_pid = 0;
    char buf[4096];

    // The reader starts another process with itself as parent, so permission must reach over more
    // than one generation.
    as_child("reader", [&] {
        child = snap_pread(buf, sizeof(buf), 0);
        platform_run_process("reader2", current,
                             [&] { grandchild = snap_pread(buf, sizeof(buf), 0); });
    });
    as_unrelated("intruder", [&] {
        unrelated_pid = current->pid;
        unrelated = sys_open(node_.c_str(), O_RDONLY);
    });
    as_tool([&] { EXPECT_EQ(snap_pread(buf, sizeof(buf), 0), (long)sizeof(buf)); });

    EXPECT_EQ(child, (long)sizeof(buf));
    EXPECT_EQ(grandchild, (long)sizeof(buf));
    EXPECT_EQ(unrelated, -EACCES);
    EXPECT_EQ(log_count(6, info("denying open on pid: " + std::to_string(unrelated_pid) +
                                ", comm: intruder")),
              1);
    // The refused open must leave no count or record behind, and the successful ones must have
    // undone theirs on close.
    EXPECT_EQ(atomic_read(&clone()->users), 0);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    EXPECT_EQ(device_users_head, nullptr);
}

// After a logged denial the next 50 are silent: 1 + 51 = 52 and 52 + 51 = 103. One process makes
// the 103 attempts, since the pid is part of the line being counted.
TEST_F(snapdev_open, multipathd_denials_are_logged_on_the_1st_52nd_and_103rd) {
    ASSERT_TRUE(start_session());
    std::vector<int> logged_at;
    pid_t pid = 0;

    as_unrelated("multipathd", [&] {
        pid = current->pid;
        std::string line =
            info("denying open on pid: " + std::to_string(pid) + ", comm: multipathd");
        int before = 0;
        for (int i = 1; i <= 103; i++) {
            EXPECT_EQ(sys_open(node_.c_str(), O_RDONLY), -EACCES);
            int now = log_count(6, line);
            if (now != before)
                logged_at.push_back(i);
            before = now;
        }
    });
    EXPECT_EQ(logged_at, (std::vector<int>{1, 52, 103}));

    pid_t other = 0;
    as_unrelated("multipath", [&] { // not the full name: logged every time
        other = current->pid;
        for (int i = 0; i < 3; i++)
            sys_open(node_.c_str(), O_RDONLY);
    });
    EXPECT_EQ(
        log_count(6, info("denying open on pid: " + std::to_string(other) + ", comm: multipath")),
        3);
}

TEST_F(snapdev_open, refusals_of_disks_that_are_not_the_slots_own) {
    ASSERT_TRUE(start_session());
    struct gendisk *real = clone()->disk;
    struct gendisk fake = {};
    // The first four find no clone: an empty slot, slot 0, a number past the table and a foreign
    // major with a valid minor. The last has the right numbers but is another gendisk object than
    // the slot holds, which gives -ERESTARTSYS instead of -ENODEV.
    struct {
        int major, first_minor, result;
        const char *line;
        int level;
    } cases[] = {
        {CLONE_MAJOR, 9, -ENODEV, "vsk: INFO: Open without clone!", 6},
        {CLONE_MAJOR, 0, -ENODEV, "vsk: INFO: Open without clone!", 6},
        {CLONE_MAJOR, 256, -ENODEV, "vsk: INFO: Open without clone!", 6},
        {MEMDISK_MAJOR, 1, -ENODEV, "vsk: INFO: Open without clone!", 6},
        {CLONE_MAJOR, 1, -ERESTARTSYS, "vsk: INFO: Open where disk do not match!", 6},
    };
    for (const auto &c : cases) {
        uint64_t since = printk_seq();
        fake.major = c.major;
        fake.first_minor = c.first_minor;
        EXPECT_EQ(clone_open_blkdev(&fake, BLK_OPEN_READ), c.result) << c.first_minor;
        EXPECT_EQ(lines_since(since, c.level, c.line), 1) << c.line;
    }

    void *saved = real->private_data;
    // Now the disk is the slot's own but its private_data leads elsewhere, so the open fails with
    // -1. The pointer has to be put back before the device is used again.
    real->private_data = &fake;
    as_tool([&] { EXPECT_EQ(clone_open_blkdev(real, BLK_OPEN_READ), -1); });
    real->private_data = saved;
    expect_log(3, error("Open where clone does not match!"));
    EXPECT_EQ(atomic_read(&clone()->users), 0);

    uint64_t since = printk_seq();
    // A close without a disk is logged and an ioctl without one returns 0; neither may dereference
    // the null pointer.
    clone_close_blkdev_void(nullptr);
    EXPECT_EQ(lines_since(since, 3, error("close without disk!")), 1);
    EXPECT_EQ(clone_ioctl(nullptr, 0, 0x1234, 0), 0);
}

TEST_F(snapdev_open, shutdown_refused_while_open_names_every_holder) {
    ASSERT_TRUE(start_session());
    Holder a, b, again;
    start_holder(&a, "holder_a");
    start_holder(&b, "holder_b");
    ASSERT_GE(a.fd, 0);
    ASSERT_GE(b.fd, 0);
    EXPECT_EQ(atomic_read(&clone()->users), 2);
    EXPECT_EQ(atomic_read(&device_users_count), 2);

    uint64_t since = printk_seq();
    // Asked twice because the request number in the log goes up with each refused try, while the
    // two holders are listed again in the order they opened.
    EXPECT_EQ(blkdev_shutdown(id_), -EBUSY);
    EXPECT_EQ(blkdev_shutdown(id_), -EBUSY);
    std::vector<std::string> lines;
    for (const auto &l : printk_lines_since(since))
        lines.push_back("<" + std::to_string(l.level) + ">" + l.text);
    std::string holder_a =
        "<6>" + info("DEVICE USER: 1," + std::to_string(a.pid) + ",holder_a : 1");
    std::string holder_b =
        "<6>" + info("DEVICE USER: 1," + std::to_string(b.pid) + ",holder_b : 1");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "<6>" + info("Shutdown request 1 on vsk1 with 2 users and 0 tkr users."),
                         holder_a, holder_b,
                         "<6>" + info("Shutdown request 2 on vsk1 with 2 users and 0 tkr users."),
                         holder_a, holder_b}));
    EXPECT_NE(clone()->disk, nullptr);

    release_holder(&a);
    release_holder(&b);
    EXPECT_EQ(atomic_read(&clone()->users), 0);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    EXPECT_EQ(device_users_head, nullptr);
}

// Opens by the same process share one record: users counts both handles, the record's line ends in
// 2, and it goes away with the last close. The shutdown is tried from inside the child because
// both handles are open there.
TEST_F(snapdev_open, one_process_opening_twice_has_one_record_with_count_2) {
    ASSERT_TRUE(start_session());
    pid_t pid = 0;
    as_child("twice", [&] {
        pid = current->pid;
        int fd1 = sys_open(node_.c_str(), O_RDONLY);
        int fd2 = sys_open(node_.c_str(), O_RDONLY);
        EXPECT_EQ(blkdev_shutdown(id_), -EBUSY);
        sys_close(fd1);
        sys_close(fd2);
    });
    expect_log(6, info("Shutdown request 1 on vsk1 with 2 users and 0 tkr users."));
    expect_log(6, info("DEVICE USER: 1," + std::to_string(pid) + ",twice : 2"));
    EXPECT_EQ(device_users_head, nullptr);
}

// A process named tkragent is counted in tkr_users and not in users, so the shutdown goes through
// although its handle is open. The clone record survives the shutdown with a null disk, and old is
// no longer read once blkdev_unclone has run.
TEST_F(snapdev_open, tkr_agent_alone_does_not_keep_the_disk_and_closes_safely_after_removal) {
    ASSERT_TRUE(start_session());
    Holder agent;
    start_holder(&agent, "tkragent");
    ASSERT_GE(agent.fd, 0);
    struct clone *old = clone();
    EXPECT_EQ(atomic_read(&old->tkr_users), 1);
    EXPECT_EQ(atomic_read(&old->users), 0);

    EXPECT_EQ(blkdev_shutdown(id_), 0);
    EXPECT_EQ(old->disk, nullptr);
    EXPECT_EQ(blk_model_lookup(MKDEV(CLONE_MAJOR, 1)), nullptr);
    EXPECT_EQ(blkdev_unclone(id_), 0);
    unlink_node(node_.c_str());
    id_ = 0;

    // A new device takes the slot; the old handle's close must not count
    // against it.
    id_ = create_device();
    ASSERT_EQ(id_, 1);
    ASSERT_EQ(mknod_blk(node_.c_str(), MKDEV(CLONE_MAJOR, 1)), 0);
    Holder reader;
    start_holder(&reader, "reader");
    ASSERT_GE(reader.fd, 0);

    // The agent's handle belongs to the removed device. Counted against the new one, it would take
    // users from 1 to 0 or tkr_users from 0 to -1.
    release_holder(&agent);
    EXPECT_EQ(atomic_read(&clone()->users), 1);
    EXPECT_EQ(atomic_read(&clone()->tkr_users), 0);
    EXPECT_EQ(atomic_read(&device_users_count), 1);
    release_holder(&reader);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
    EXPECT_EQ(device_users_head, nullptr);
}

TEST_F(snapdev_open, reads_of_a_deleted_disk_fail_and_its_handle_stays_usable_for_close) {
    ASSERT_TRUE(start_session());
    int fd = -1;
    as_tool([&] { fd = sys_open(node_.c_str(), O_RDONLY); });
    ASSERT_GE(fd, 0);
    // The session stopped without a shutdown of its device: the removal
    // deletes the live disk the tool still holds.
    EXPECT_EQ(blkdev_unclone(id_), 0);
    EXPECT_EQ(atomic_read(&clone_count), 0);
    as_tool([&] {
        char buf[4096];
        // The handle outlives the disk: reads fail, but the close still works and removes the
        // holder's record.
        EXPECT_EQ(sys_pread(fd, buf, sizeof(buf), 0), -EIO);
        EXPECT_EQ(sys_close(fd), 0);
    });
    EXPECT_EQ(device_users_head, nullptr);
    unlink_node(node_.c_str());
    id_ = 0;
}

// Replaces a sleep with a condition: once n tasks queue on the mutex, the test knows that they
// have reached it. More than n is accepted.
static void wait_for_waiters(struct mutex *m, int n) {
    wait_for([m, n] { return mutex_waiters(m) >= n; },
             std::to_string(n) + " tasks waited for the mutex");
}

// An open waits for open_mutex while the platform holds the disk's open lock;
// a shutdown may not hold open_mutex while deleting the disk, or the two
// would wait for each other for ever.
TEST_F(snapdev_open, shutdown_and_a_waiting_open_never_deadlock_in_either_order) {
    for (bool shutdown_first : {false, true}) {
        ASSERT_TRUE(start_session());
        struct clone *c = clone();
        int open_result = 1, shutdown_result = 1;

        // The test holds the mutex itself, so both sides pile up behind it in a chosen order. The
        // expected results rely on the first in line getting it first.
        mutex_lock(&c->open_mutex);
        std::thread stopper;
        Holder opener;
        auto start_stopper = [&] {
            stopper = std::thread([&] { shutdown_result = blkdev_shutdown(id_); });
        };
        if (shutdown_first) {
            start_stopper();
            wait_for_waiters(&c->open_mutex, 1);
        }
        std::string node = node_;
        opener.task = platform_start_process("opener", tool_.task(), [&, node] {
            opener.fd = sys_open(node.c_str(), O_RDONLY);
            open_result = opener.fd < 0 ? opener.fd : 0;
            // Keeps the file open until told otherwise, so a shutdown that comes second meets a
            // user.
            while (!opener.release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (opener.fd >= 0)
                sys_close(opener.fd);
        });
        wait_for_waiters(&c->open_mutex, shutdown_first ? 2 : 1);
        if (!shutdown_first) {
            start_stopper();
            wait_for_waiters(&c->open_mutex, 2);
        }
        mutex_unlock(&c->open_mutex);
        // The shutdown must finish while the opener still holds its file, so it is joined before
        // the release. A deadlock would show here as a join that does not return.
        stopper.join();
        opener.release.store(true);
        platform_join_task(opener.task);

        // Whoever is first wins: after a shutdown the open finds no disk and gets -ENODEV, after
        // an open the shutdown is refused with -EBUSY.
        if (shutdown_first) {
            EXPECT_EQ(shutdown_result, 0);
            EXPECT_EQ(open_result, -ENODEV);
        } else {
            EXPECT_EQ(open_result, 0);
            EXPECT_EQ(shutdown_result, -EBUSY);
        }
        stop_session();
    }
}

// An open handle pins the module, so unloading is refused with -EBUSY and the module remains
// loaded.
TEST_F(snapdev_open, the_module_stays_while_a_snapshot_device_is_open) {
    ASSERT_TRUE(start_session());
    Holder h;
    start_holder(&h, "holder");
    ASSERT_GE(h.fd, 0);
    EXPECT_EQ(unload_module(&__this_module), -EBUSY);
    EXPECT_TRUE(module_is_loaded(&__this_module));
    release_holder(&h);
}

// An opener whose record cannot be allocated still opens; only the listing
// misses it, and its close leaves the registry's count at what it holds.
TEST_F(snapdev_open, an_unrecorded_opener_opens_and_its_close_keeps_the_count) {
    ASSERT_TRUE(start_session());
    Holder other;
    start_holder(&other, "other");
    bool seen = false;
    // The test does not assume which allocation of an open belongs to the record, so the failing
    // one moves from the 1st up to the 20th until the message appears.
    for (long n = 1; n <= 20 && !seen; n++) {
        as_child("unlisted", [&] {
            std::string line = error("Could not create device_user for user: 1," +
                                     std::to_string(current->pid) + ",unlisted");
            memory_fail_nth(n);
            int fd = sys_open(node_.c_str(), O_RDONLY);
            memory_fail_clear();
            seen = log_count(3, line) == 1;
            if (seen) {
                EXPECT_GE(fd, 0);
                EXPECT_EQ(atomic_read(&clone()->users), 2);
                EXPECT_EQ(atomic_read(&device_users_count), 1);
            }
            // Another failing allocation may make the open itself fail, and then there is nothing
            // to close.
            if (fd >= 0)
                sys_close(fd);
        });
    }
    // Without this check the test would pass even if no try had hit the record's allocation.
    EXPECT_TRUE(seen);
    EXPECT_EQ(atomic_read(&clone()->users), 1);
    EXPECT_EQ(atomic_read(&device_users_count), 1);
    EXPECT_EQ(blkdev_shutdown(id_), -EBUSY);
    expect_log(6, info("DEVICE USER: 1," + std::to_string(other.pid) + ",other : 1"));
    release_holder(&other);
    EXPECT_EQ(atomic_read(&device_users_count), 0);
}
