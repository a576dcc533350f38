// SPDX-License-Identifier: GPL-2.0
// A machine for end-to-end runs: RAM disks with partitions, a mounted simfs
// on each partition, the control device node, the module with its kernel
// function addresses, and a backup tool that starts a snapshot session from
// one process and serves its IO thread from another, as the real tool does.
// Free of GoogleTest, so fuzzers and benchmarks use it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/model/hostfile.h"
#include "platform/model/simfs.h"
#include "platform/types.h"

struct memdisk;
struct super_block;
struct task_struct;

#define MACHINE_CONTROL_NODE "/dev/vskctl"

struct machine_options {
    int disks = 1;
    int partitions = 2;                // per disk, equal sizes
    uint64_t disk_bytes = 64ULL << 20; // per disk
    unsigned int block_size = 4096;    // of each file system
    bool write_through = true;         // each simfs write reaches the disk at once
    int irq_threads = 2;               // per disk
    long journal_commit_ms = 5000;     // periodic commit of each file system's journal; 0: none
};

struct machine_partition {
    struct memdisk *md;
    int disk, partno;
    dev_t dev;
    int major, minor;
    struct super_block *sb;
    uint64_t blocks; // of its file system
};

class snapshot_machine {
  public:
    explicit snapshot_machine(const machine_options &opts = machine_options());
    ~snapshot_machine();
    snapshot_machine(const snapshot_machine &) = delete;
    snapshot_machine &operator=(const snapshot_machine &) = delete;

    bool ok() const { return ok_; } // disks made and file systems mounted
    // Loads the module, hands it the two kernel function addresses and opens
    // the tool's handle of the control device, which stays open while the
    // module is loaded (the last close declares change tracking broken): 0, or
    // the failing step's result.
    int load();
    int unload(); // closes the handle; unload_module's result
    std::vector<machine_partition> parts;
    std::string temp_dir; // backing files live here

  private:
    machine_options opts_;
    std::vector<struct memdisk *> disks_;
    bool ok_ = false;
    int control_fd_ = -1;
};

struct session_options {
    unsigned int flags = 0x4 | 0x1; // USER_SPACE_FILE | CHANGE_TRACKING
    struct hostfile_options store;  // the backing file's behaviour, as a host file
    // A file of this file system as the backing file instead of a host file:
    // buffered, written back by the flusher, under the journal.
    struct super_block *store_fs = nullptr;
    struct simfs_file_options store_file; // its options
    // With store_fs the snapshotted file system: the store as the tool makes
    // it there, allocated and written in full before the start, immutable,
    // and handed to the driver by its extents (this many bytes).
    u64 store_on_device_bytes = 0;
    int buffer_size = 1 << 20; // the IO thread's user buffer
    std::string label = "machine";
};

// One session as the tool sees it.
struct tool_session {
    int id = 0;               // snapshot device number, 0 when not started
    long start_result = -1;   // start command's result
    long wait_result = -1;    // thread-wait command's result
    std::string backing_path; // the file its IO thread opened
    struct task_struct *io_task = nullptr;
    std::atomic<long> io_result{-100};      // run-IO-thread result once it returned
    std::string last_error;                 // the session error text after a failed step
    struct super_block *store_sb = nullptr; // a simfs store allocated before the start
    std::string store_name;                 // its name there
};

// Starts a session of part: start command from the calling task, then the
// IO thread in a tool process of its own, then the thread wait. true when
// all three succeeded. May sleep.
bool session_start(snapshot_machine &m, const machine_partition &part, const session_options &opts,
                   tool_session *s);
// Stop command; on success joins the IO thread and removes the backing file.
// The stop command's result.
long session_stop(tool_session *s);
// After the module went away underneath: joins the IO thread, removes the file.
void session_forget(tool_session *s);
// Session error text through the query command ("" when healthy).
std::string session_error(int id);

// One ioctl on a fresh handle of the control device.
long control_ioctl(unsigned int cmd, void *arg);

// Reads one block of snapshot device id (O_DIRECT): 0, or a negative errno.
int snapshot_read(int id, uint64_t offset, void *buf, size_t len);
// The node of snapshot device id, made on first use.
std::string snapshot_node(int id);
