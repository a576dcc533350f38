// SPDX-License-Identifier: GPL-2.0
// Copies out of a block device (a snapshot device) into host files, through
// the calling process's system calls on either backend, with progress.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/chunk_hash.h"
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
// With hashes, each chunk's hash as it was read goes into it (resized to the
// device's chunks).
copy_result copy_device(const system_calls &sys, const std::string &node, uint64_t bytes,
                        const std::string &out_path, progress &prog,
                        std::vector<chunk_hash> *hashes = nullptr);

// Copies the ranges of the device node into the existing file out_path at the
// same offsets. Throws run_error, or interrupted between chunks.
copy_result copy_ranges(const system_calls &sys, const std::string &node,
                        const std::vector<sector_range> &ranges, const std::string &out_path,
                        progress &prog);

// The chunks of manifest_chunk_bytes that the ranges touch, in order, each
// once (the last chunk of a device may be shorter).
std::vector<uint64_t> chunks_of(const std::vector<sector_range> &ranges, uint64_t device_bytes);

// Copies the listed whole chunks of the device node (of device_bytes) into
// the existing file out_path at the same offsets, putting each one's hash
// into hashes (one entry per chunk of the device). Throws run_error, or
// interrupted between chunks.
copy_result copy_chunks(const system_calls &sys, const std::string &node,
                        const std::vector<uint64_t> &chunks, uint64_t device_bytes,
                        const std::string &out_path, std::vector<chunk_hash> &hashes,
                        progress &prog);

} // namespace vsk
