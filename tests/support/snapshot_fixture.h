// SPDX-License-Identifier: GPL-2.0
// Fixture for the snapshot devices: a RAM disk with two partitions, simfs on
// the first one with every block stamped, a backup-tool process that builds a
// session for the partition by hand (the records a start builds), creates its
// snapshot device and serves it with an IO thread, and helpers that run code
// as the tool, as a child of the tool, or as an unrelated process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "support/loaded_module.h"
#include "support/job_process.h"
#include "support/test_session.h"

#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/model/hostfile.h"
#include "platform/model/memdisk.h"
#include "platform/sched.h"

struct clone;
struct cow_session;

class SnapshotTest : public LoadedModuleTest {
  protected:
    static constexpr u64 DISK_BYTES = 24ULL << 20;
    static constexpr sector_t P1_START = 2048;
    static constexpr sector_t P1_SECTORS = 16384; // 8 MiB
    static constexpr sector_t P2_START = P1_START + P1_SECTORS;
    static constexpr sector_t P2_SECTORS = 8192;
    static constexpr u32 GEN_AT_START = 1; // stamp generation of every block before the start

    void SetUp() override;
    void TearDown() override;

    // Builds the session, creates its snapshot device as the tool and starts
    // the IO thread; false (with a test failure) when any step fails.
    bool start_session();
    // The first two steps of it: the session records, then the device.
    void build_session();
    int create_device(); // blkdev_clone as the tool: the slot or the failure

    // What a stop does: deletes the device, removes the slot, ends the IO
    // thread and frees the records.
    void stop_session();
    void start_io_thread();

    // Runs fn in a process: the tool, a child of it, or an unrelated one.
    void as_tool(std::function<void()> fn) { tool_.run(std::move(fn)); }
    void as_child(const char *name, std::function<void()> fn);
    void as_unrelated(const char *name, std::function<void()> fn);

    // pread/pwrite of the snapshot device node in the calling process;
    // the result of the system call, or the failing open's.
    long snap_transfer(void *buf, size_t len, u64 off, bool write) const;
    long snap_pread(void *buf, size_t len, u64 off) const {
        return snap_transfer(buf, len, off, false);
    }
    long snap_pwrite(const void *buf, size_t len, u64 off) const {
        return snap_transfer(const_cast<void *>(buf), len, off, true);
    }
    // Reads len bytes of the snapshot in a child of the tool.
    std::string child_read(size_t len, u64 off, long *result = nullptr);

    // Blocks of the partition that do not hold the stamp (block, gen) for
    // the generation given by expected(block); empty when all match.
    std::string stamp_mismatches(const std::string &data, u64 first_block,
                                 const std::function<u32(u64)> &expected) const;
    // The live partition's bytes, read on the disk directly.
    std::string live_bytes(u64 off, size_t len) const;

    struct clone *clone() const;

    // A process that opens the snapshot node and keeps it open until released.
    struct Holder {
        std::atomic<int> opened{0};
        std::atomic<bool> release{false};
        int fd = -1;
        pid_t pid = 0;
        struct task_struct *task = nullptr;
    };
    // Starts one as a child of the tool (or of parent) and waits for its open.
    void start_holder(Holder *h, const char *name, struct task_struct *parent = nullptr);
    void release_holder(Holder *h);
    struct block_device *part(int partno) const {
        return memdisk_bdev(md_, partno);
    }

    u32 block_size_ = 4096;            // set before SetUp to test another file-system block size
    sector_t p1_sectors_ = P1_SECTORS; // set before SetUp for a shorter first partition
    bool stamp_on_setup_ = true;
    bool write_through_ = false;   // simfs writes reach the device within the write
    bool change_tracking_ = false; // the session records changes
    struct memdisk *md_ = nullptr;
    struct super_block *sb_ = nullptr;
    struct cow_session *cs_ = nullptr;
    int id_ = 0;       // the snapshot device's slot
    std::string node_; // "/dev/vsk<id>"
    JobProcess tool_;
    struct test_io_thread iot_; // the IO thread, in a backup-tool process of its own
};
