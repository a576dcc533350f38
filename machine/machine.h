// SPDX-License-Identifier: GPL-2.0
// A platform machine for the vsk tool, tests and benchmarks: RAM or file
// disks with device nodes, mounted simfs file systems, the vskdriver module
// loaded with its control node, and what the model reports afterwards (log
// lines, the driver's leftover allocations, model bug reports).
//
// The platform's state is process-wide, so a host process runs one machine
// at a time. Set-up and tear-down run on the calling host thread, the way a
// boot script would; the programs of the machine run as user processes
// (machine/process.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/model/memdisk.h"
#include "platform/model/memory.h"
#include "platform/model/printk.h"
#include "platform/model/simfs.h"

namespace machine {

inline constexpr const char *control_node = "/dev/vskctl";
inline constexpr unsigned int snapshot_major = 121;

struct partition_config {
    int number = 1;     // 1 .. MEMDISK_MINORS - 1
    uint64_t start = 0; // first sector on the disk
    uint64_t nr_sectors = 0;
};

struct disk_config {
    std::string name = "sda";
    uint64_t size_bytes = 0; // rounded down to whole sectors
    std::vector<partition_config> partitions;
    // Host file the disk keeps its data in; empty: RAM. The file is written.
    std::string backing_path;
    bool bio_based = false; // a submit_bio of its own instead of the multi-queue path
};

// What the model says once the machine's programs are done.
struct shutdown_report {
    bool unloaded = false; // the driver's exit ran
    std::string leaks;     // allocations the driver left behind; empty when none
    int bug_reports = 0;   // model bug reports since the machine was made
    std::string error;     // an unmount or an unload that failed
    bool clean() const { return unloaded && leaks.empty() && bug_reports == 0 && error.empty(); }
};

// One disk of the machine, with nodes /dev/<name> and /dev/<name><n>.
class disk {
  public:
    struct memdisk *memdisk() const {
        return md_;
    }
    const std::string &name() const { return name_; }
    dev_t devt(int partno = 0) const;
    std::string node(int partno = 0) const; // "/dev/sda", "/dev/sda1"
    uint64_t sectors(int partno = 0) const;
    uint64_t start_sector(int partno) const; // 0 for the whole disk

  private:
    friend class platform_machine;
    struct memdisk *md_ = nullptr;
    std::string name_;
    std::vector<std::string> nodes_;
};

class platform_machine {
  public:
    platform_machine();  // host files as the fallback for paths that are no node
    ~platform_machine(); // unmounts, unloads and removes what is still there
    platform_machine(const platform_machine &) = delete;
    platform_machine &operator=(const platform_machine &) = delete;

    // Creates the disk, its partitions and their nodes. Throws std::runtime_error.
    disk &add_disk(const disk_config &cfg);

    // Mounts simfs on dev. Throws std::runtime_error with the mount's error.
    struct super_block *mount(dev_t dev, const simfs_options &opts);
    // Unmounts; throws when it is frozen (the freeze holder is still at work).
    void unmount(struct super_block *sb);

    // The control node and the module's init; throws with the driver's log on failure.
    void load_driver();
    // The module's exit; throws while a device of it is open.
    void unload_driver();
    bool driver_loaded() const;
    // Allocations the driver left behind between load_driver and unload_driver;
    // empty when there are none.
    std::string driver_leaks() const;

    // Unmounts every file system and unloads the driver (when loaded); never
    // throws. Call once the machine's programs have ended.
    shutdown_report shut_down();

    // The node of snapshot device /dev/vsk<id>, made on first use.
    std::string snapshot_node(int session_id);

    // Model bug reports (sleeping in atomic context, lock order, API misuse)
    // since the machine was made.
    int bug_reports() const;
    // Kernel log lines since the machine was made.
    std::vector<printk_line> log() const;

  private:
    std::vector<std::unique_ptr<disk>> disks_;
    std::vector<struct super_block *> mounts_;
    std::vector<std::string> nodes_;
    bool loaded_ = false;
    std::string leaks_;
    uint64_t log_start_;
    int bugs_start_;
    memory_state memory_at_load_{};
};

// Backing files that the model's tools make (the IO thread's store) become
// files of this mounted simfs, buffered, written back by its disk's flusher
// and ordered by its journal, instead of host files; the file system may be
// the one being snapshotted. nullptr: host files again (the default).
void set_store_file_system(struct super_block *sb);
struct super_block *store_file_system();

// The address of a kernel function, as user space reads it from /proc/kallsyms;
// 0 when there is none of that name.
unsigned long kernel_symbol(const char *name);

} // namespace machine
