// vsk on a real Linux host with the vskdriver module loaded: the control
// node, the block device to snapshot and where its backing file may go.
// Everything else (the control device's commands, the session and its IO
// thread, the copy) is the client code the model runs too, over the host's
// system calls.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vsk {

inline constexpr unsigned control_major = 120;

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

// Whether a store in dir may be used for dev: 0 when dir is on another device
// (the backing file grows as it needs; dir counts as on dev when it is on a
// partition of it, or dev on a partition of the disk dir lives on); else, with allowed, the bytes to
// allocate on dev before the snapshot (wanted, or the default: half the free
// space, at most the device's size), after checking that they fit and
// that the file system keeps a file's blocks in place (not btrfs). Throws
// usage_error; note says what the store on the device costs.
uint64_t check_store(const std::string &dir, const host_device &dev, bool allowed, uint64_t wanted,
                     std::string &note);

} // namespace vsk
