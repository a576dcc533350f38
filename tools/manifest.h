// SPDX-License-Identifier: GPL-2.0
// The manifest beside every image vsk backup makes (docs/manifest.md): a
// versioned text file naming the device, the snapshot and its times, the
// block size, the XXH3-128 hash of every fixed-size chunk of the image as
// the copy read it from the snapshot device, for an incremental the SHA-256
// of its base's manifest, and last the SHA-256 of everything before it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/chunk_hash.h"
#include "tools/errors.h"

namespace vsk {

inline constexpr const char *manifest_magic = "vsk-manifest 1";
inline constexpr const char *manifest_suffix = ".manifest";

std::string hex_of(const chunk_hash &h);
// SHA-256 of text, as 64 lowercase hex digits.
std::string sha256_hex(const std::string &text);

struct image_manifest {
    std::string image; // the image's file name, without its folder
    uint64_t image_bytes = 0;
    std::string device; // "MAJOR:MINOR BYTES PATH", as the journal names it
    int session_id = 0;
    int64_t snapshot_time = 0;    // the driver's snapshot time (seconds)
    std::string snapshot_started; // UTC, ISO 8601: the snapshot's start returned
    std::string copy_finished;    // UTC: the last chunk was read
    uint32_t block_size = 0;
    uint64_t chunk_bytes = manifest_chunk_bytes;
    std::string base_sha256; // an incremental's base's manifest; empty for a full image
    std::string base_path;   // the base image as the backup found it (absolute)
    std::vector<chunk_hash> chunks;

    bool incremental() const { return !base_sha256.empty(); }
    // Chunks of an image of `bytes` bytes, and the length of chunk i.
    static uint64_t chunk_count(uint64_t bytes, uint64_t chunk = manifest_chunk_bytes) {
        return (bytes + chunk - 1) / chunk;
    }
    uint64_t chunk_length(uint64_t i) const {
        return std::min<uint64_t>(chunk_bytes, image_bytes - i * chunk_bytes);
    }
};

// A manifest that is missing, unreadable, not one, or damaged (its SHA-256
// line does not match what it holds).
struct manifest_error : run_error {
    using run_error::run_error;
};

// "IMAGE.manifest".
std::string manifest_path(const std::string &image);
// The manifest's text, its SHA-256 line included.
std::string manifest_text(const image_manifest &m);

struct loaded_manifest {
    image_manifest m;
    std::string sha256; // of the file as its last line states (and its contents give)
};
loaded_manifest parse_manifest(const std::string &text, const std::string &where);
loaded_manifest read_manifest(const std::string &path); // throws manifest_error

// The current time, UTC, ISO 8601 to the millisecond.
std::string utc_now();

} // namespace vsk
