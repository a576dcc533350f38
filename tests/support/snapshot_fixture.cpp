// SPDX-License-Identifier: GPL-2.0
#include "support/wait_for.h"
#include "support/snapshot_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/test_session.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/control/kernel_functions.h"
#include "driver/maps/spbm.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "driver/store/io_thread.h"
#include "platform/completion.h"
#include "platform/model/devnodes.h"
#include "platform/model/simfs.h"
#include "platform/model/tasks.h"
#include "platform/slab.h"
#include "platform/syscalls.h"

// Builds a snapshot session by hand over a stamped partition and reads it back from chosen
// processes. The slot that blkdev_clone returns becomes id_, the session id and the minor of the
// device node, and data read through that node is checked block by block against the stamps. A
// non-null cs_ marks a session that still has to be stopped: TearDown does that while the tool
// process and the file system exist, and takes the disk and then the module away afterwards.
void SnapshotTest::SetUp() {
    LoadedModuleTest::SetUp();
    // What the tool hands in by command before it starts a session: the
    // routine that multi-queue disks, like the memdisk, go to after us.
    default_request_fn = blk_mq_submit_bio;
    memdisk_options mo;
    mo.size_bytes = DISK_BYTES;
    // The second partition stays at sector 18432 whatever p1_sectors_ is, so a shorter first
    // partition just leaves a gap.
    mo.partitions = {{P1_START, p1_sectors_}, {P2_START, P2_SECTORS}};
    md_ = memdisk_create(mo);
    ASSERT_NE(md_, nullptr);
    simfs_options so;
    so.block_size = block_size_;
    so.write_through = write_through_;
    sb_ = simfs_mount(memdisk_devt(md_, 1), &so);
    ASSERT_FALSE(IS_ERR_OR_NULL(sb_));
    if (stamp_on_setup_) {
        for (u64 b = 0; b < simfs_nr_blocks(sb_); b++)
            ASSERT_EQ(simfs_write_stamp(sb_, b, GEN_AT_START), 0);
        // Without the sync the stamps could still sit in the cache, where a direct read of the
        // disk would miss them.
        ASSERT_EQ(simfs_sync(sb_), 0);
    }
    tool_.start("vskbackup", nullptr);
}

void SnapshotTest::TearDown() {
    if (cs_)
        stop_session();
    tool_.stop();
    if (sb_ && !IS_ERR(sb_)) {
        EXPECT_EQ(simfs_unmount(sb_), 0);
    }
    if (md_)
        memdisk_destroy(md_);
    LoadedModuleTest::TearDown();
}

void SnapshotTest::build_session() {
    live_session_options opts;
    opts.block_size = block_size_;
    opts.session_id = 0; // until the device exists
    opts.change_tracking = change_tracking_;
    cs_ = make_live_session(memdisk_devt(md_, 1), opts);
    ASSERT_NE(cs_, nullptr);
}

int SnapshotTest::create_device() {
    int ret = 0;
    // ret can be written by reference because as_tool returns only after the job has run.
    as_tool([&] { ret = blkdev_clone(cs_->dev, cs_); });
    return ret;
}

bool SnapshotTest::start_session() {
    build_session();
    id_ = create_device();
    EXPECT_GT(id_, 0) << printk_dump();
    // cs_ stays set on this path, so TearDown still calls stop_session, which skips the device
    // steps for an id_ that is not positive.
    if (id_ <= 0)
        return false;
    cs_->session_id = id_;
    node_ = "/dev/vsk" + std::to_string(id_);
    EXPECT_EQ(mknod_blk(node_.c_str(), MKDEV(CLONE_MAJOR, (u32)id_)), 0);
    start_io_thread();
    return true;
}

void SnapshotTest::start_io_thread() {
    start_test_io_thread(&iot_, cs_, nullptr);
}

void SnapshotTest::stop_session() {
    // The device was created over cs_, so it is shut down and its slot given up before the session
    // is freed.
    if (id_ > 0) {
        EXPECT_EQ(blkdev_shutdown(id_), 0);
        blkdev_unclone(id_);
        unlink_node(node_.c_str());
    }
    free_live_session(cs_);
    join_test_io_thread(&iot_);
    cs_ = nullptr;
    id_ = 0;
}

void SnapshotTest::as_child(const char *name, std::function<void()> fn) {
    platform_run_process(name, tool_.task(), std::move(fn));
}

void SnapshotTest::as_unrelated(const char *name, std::function<void()> fn) {
    // With no parent given, the process is not a descendant of the tool, unlike one from as_child.
    platform_run_process(name, nullptr, std::move(fn));
}

// O_DIRECT, so that each call reaches the driver as bios of its own shape at
// once: the caller's bytes go through a buffer that starts 512 bytes into a
// page, so every transfer's bios begin at a sub-page offset.
long SnapshotTest::snap_transfer(void *buf, size_t len, u64 off, bool write) const {
    int fd = sys_open(node_.c_str(), (write ? O_RDWR : O_RDONLY) | O_DIRECT);
    if (fd < 0)
        return fd;
    void *mem = nullptr;
    // The extra page makes room for the 512-byte shift: with 4096-byte pages and len 8192, the
    // data ends at byte 8704 of 12288.
    if (posix_memalign(&mem, PAGE_SIZE, len + PAGE_SIZE))
        abort();
    char *bounce = (char *)mem + 512;
    if (write)
        memcpy(bounce, buf, len);
    long ret = write ? sys_pwrite(fd, bounce, len, (long long)off)
                     : sys_pread(fd, bounce, len, (long long)off);
    // A short read copies just the bytes that arrived and leaves the rest of buf as it was.
    if (!write && ret > 0)
        memcpy(buf, bounce, (size_t)ret);
    free(mem);
    sys_close(fd);
    return ret;
}

std::string SnapshotTest::child_read(size_t len, u64 off, long *result) {
    // The string keeps its full length even when the read fails or falls short, and bytes that
    // never arrived stay zero; *result tells such zeros from real data.
    std::string data(len, '\0');
    long ret = 0;
    as_child("reader", [&] { ret = snap_pread(data.data(), len, off); });
    if (result)
        *result = ret;
    return data;
}

std::string SnapshotTest::stamp_mismatches(const std::string &data, u64 first_block,
                                           const std::function<u32(u64)> &expected) const {
    std::string out;
    int bad = 0;
    // Steps through whole blocks and ignores a shorter tail. With first_block 10 and 4096-byte
    // blocks, the data at offset 8192 must carry block number 12 and the generation expected(12).
    for (size_t i = 0; i + block_size_ <= data.size(); i += block_size_) {
        u64 want = first_block + i / block_size_, block = 0;
        u32 gen = 0;
        bool ok = simfs_stamp_decode(data.data() + i, block_size_, &block, &gen);
        if (ok && block == want && gen == expected(want))
            continue;
        // Five bad blocks are described and the others just counted, which keeps the message
        // readable when a whole read is wrong.
        if (bad++ < 5)
            out += "block " + std::to_string(want) + ": " +
                   (ok ? "(" + std::to_string(block) + "," + std::to_string(gen) + ")"
                       : std::string("no stamp")) +
                   " expected gen " + std::to_string(expected(want)) + "; ";
    }
    if (bad)
        out += std::to_string(bad) + " bad blocks";
    return out;
}

std::string SnapshotTest::live_bytes(u64 off, size_t len) const {
    std::string data(len, '\0');
    // off counts from the start of the first partition, which lies 1 MiB into the disk: off 4096
    // reads disk byte 1052672.
    memdisk_read(md_, P1_START * SECTOR_SIZE + off, data.data(), len);
    return data;
}

void SnapshotTest::start_holder(Holder *h, const char *name, struct task_struct *parent) {
    std::string node = node_;
    // The process outlives this call, so it gets its own copy of the node path. h is captured as a
    // pointer and must stay alive until release_holder has joined the task.
    h->task = platform_start_process(name, parent ? parent : tool_.task(), [h, node] {
        h->pid = current->pid;
        h->fd = sys_open(node.c_str(), O_RDONLY);
        // Set after pid and fd, so whoever sees opened may read both. It is set for a failed open
        // too, which shows as a negative fd.
        h->opened.store(1);
        while (!h->release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (h->fd >= 0)
            sys_close(h->fd);
    });
    wait_for([h] { return h->opened.load() != 0; }, "the holder opened the snapshot device");
}

void SnapshotTest::release_holder(Holder *h) {
    h->release.store(true);
    // After the join the holder has closed its descriptor, so the device no longer counts it as an
    // opener.
    platform_join_task(h->task);
    h->task = nullptr;
}

struct clone *SnapshotTest::clone() const {
    return get_blkdev_replica(id_);
}
