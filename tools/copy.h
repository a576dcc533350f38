// Copies out of a block device (a snapshot device) into host files, through
// the calling process's system calls on either backend, with progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/progress.h"
#include "tools/ranges.h"
#include "tools/syscalls.h"

namespace vsk {

struct copy_result {
    uint64_t bytes = 0; // read from the device
    double seconds = 0;
    double mib_per_second() const { return seconds > 0 ? (double)bytes / (1 << 20) / seconds : 0; }
};

// True when the len bytes at p are all zero.
bool all_zero(const void *p, size_t len);

// Copies the first `bytes` of the device node into the existing file
// out_path (truncated, exactly `bytes` long; runs of zeros become holes), or
// onto the block device out_path (every byte written, then synced).
// Throws run_error, or interrupted between chunks.
copy_result copy_device(const system_calls &sys, const std::string &node, uint64_t bytes,
                        const std::string &out_path, progress &prog);

// Copies the ranges of the device node into the existing file out_path at the
// same offsets. Throws run_error, or interrupted between chunks.
copy_result copy_ranges(const system_calls &sys, const std::string &node,
                        const std::vector<sector_range> &ranges, const std::string &out_path,
                        progress &prog);

// An incremental image is verified over the ranges it copied and a sample
// elsewhere: sample_chunks chunks of sample_bytes spread evenly over the device.
inline constexpr uint64_t sample_chunks = 16;
inline constexpr uint64_t sample_bytes = 1 << 20;
std::vector<sector_range> verification_ranges(const std::vector<sector_range> &copied,
                                              uint64_t device_bytes);

// Compares the ranges of the device node with the same bytes of the host file
// image; throws run_error naming the first chunk that differs (or cannot be
// read), or interrupted. Returns the bytes compared.
uint64_t verify_ranges(const system_calls &sys, const std::string &node,
                       const std::vector<sector_range> &ranges, const std::string &image,
                       progress &prog);

} // namespace vsk
