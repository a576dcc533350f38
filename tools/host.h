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

// Throws usage_error when dir lives on dev (or on a partition of it, or dev
// on a partition of the disk dir lives on), unless allowed; a note of what
// that costs otherwise goes to note.
void check_store(const std::string &dir, const host_device &dev, bool allowed, std::string &note);

} // namespace vsk
