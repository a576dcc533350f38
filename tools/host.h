// SPDX-License-Identifier: GPL-2.0
// vsk on a real Linux host with the vskdriver module loaded: the control
// node, the block device to snapshot and where its backing file may go.
// Everything else (the control device's commands, the session and its IO
// thread, the copy) is the client code the model runs too, over the host's
// system calls.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vsk {

inline constexpr unsigned control_major = 120;

// True when /proc/modules lists vskdriver.
bool host_module_loaded();

// Throws run_error unless the caller is root and the module is loaded; makes
// the control node (char 120:0, mode 0600) where it is missing and refuses a
// node of that path that is anything else.
void prepare_host_control();

struct host_device {
    std::string path;
    dev_t devt = 0;
    uint64_t bytes = 0;
    std::string file_system; // as libblkid names it; empty: none found
    uint32_t block_size = 4096;
};

// The block device at path; throws usage_error when it is not one.
host_device open_host_device(const std::string &path);

// True when the file system of path is on dev, on a partition of it, or on
// the disk dev is a partition of.
bool on_device(const std::string &path, const host_device &dev);

// Whether a store in dir may be used for dev: 0 when dir is on another device
// (the backing file grows as it needs; see on_device); else, with allowed, the
// bytes to allocate on dev before the snapshot (wanted, or the default: half
// the free space, at most the device's size), after checking that they fit and
// that the file system keeps a file's blocks in place (not btrfs). Throws
// usage_error; note says what the store on the device costs.
uint64_t check_store(const std::string &dir, const host_device &dev, bool allowed, uint64_t wanted,
                     std::string &note);
// Throws usage_error when the folder of --out is on dev (every block the copy
// writes is then first copied on write), unless --out-on-device allowed it.
void check_out_on_device(const std::string &out, const host_device &dev, bool allowed,
                         std::string &note);

// A mount of /proc/self/mountinfo: the device number the kernel shows, the
// source as mounted, where and what.
struct mount_entry {
    dev_t dev = 0;
    std::string source, mount_point, fs_type;
};
std::vector<mount_entry> parse_mountinfo(const std::string &text);
std::vector<mount_entry> host_mounts(); // this process's /proc/self/mountinfo

// The whole disk a partition belongs to (itself for a whole disk), from sysfs.
dev_t disk_of(dev_t d);

// The mounts of dev itself (by device number, or by a source that is dev's node).
std::vector<mount_entry> mounts_of(const host_device &dev, const std::vector<mount_entry> &mounts);

// A snapshot needs a file system mounted on exactly the device: throws
// usage_error saying why not and what to pass instead (a mounted partition
// of that disk) when none is. disk_of maps a device to its disk.
void check_mounted_for_snapshot(const host_device &dev, const std::vector<mount_entry> &mounts,
                                dev_t (*disk)(dev_t) = disk_of);

} // namespace vsk
