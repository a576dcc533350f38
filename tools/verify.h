// SPDX-License-Identifier: GPL-2.0
// The checks of images against hashes: a backup's read-back of what it wrote,
// its check of the chunks an incremental takes over from its base, and vsk
// verify's check of an image (and its chain) against its manifests. Every
// read goes to the host's storage: the file is synced and its cached pages
// dropped (posix_fadvise POSIX_FADV_DONTNEED) before it is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/manifest.h"
#include "tools/progress.h"

namespace vsk {

// A chunk of an image that differs from its hash (or cannot be read).
struct chunk_mismatch : run_error {
    chunk_mismatch(const std::string &what, uint64_t offset) : run_error(what), offset(offset) {}
    uint64_t offset; // the chunk's first byte
};

struct chunk_check {
    uint64_t chunks = 0, bytes = 0; // read and compared
    double seconds = 0;
};

// Reads the listed chunks of the file (every chunk when which is null; a
// list in ascending order) of an image of image_bytes in chunks of
// chunk_bytes, with the page cache dropped first, and compares each with
// want[chunk]. Throws chunk_mismatch for the first that differs, whose text
// is "<label>: the chunk at byte N (L bytes) <differs>", run_error when the
// file cannot be opened or is not image_bytes long, or interrupted.
chunk_check check_chunks(const std::string &path, uint64_t image_bytes, uint64_t chunk_bytes,
                         const std::vector<chunk_hash> &want, const std::vector<uint64_t> *which,
                         const std::string &label, const std::string &differs, progress &prog);

// The image file against the manifest beside it, every chunk: what a restore
// checks before it writes an image out. Throws manifest_error (no manifest,
// or a damaged one), chunk_mismatch, or run_error; returns the manifest.
loaded_manifest verify_image_file(const std::string &image, progress &prog);

// Where an incremental's base is: the file of its name beside the
// incremental when there is one (a chain moved together), else its path.
std::string base_image_of(const std::string &image, const image_manifest &m);

// The random sample of the inherited chunks an incremental checks by default.
inline constexpr uint64_t inherited_sample_chunks = 64;
// count of from (ascending), chosen by a generator seeded with seed, in
// ascending order: the same seed gives the same sample.
std::vector<uint64_t> sample_of(const std::vector<uint64_t> &from, uint64_t count, uint64_t seed);
// A seed from the system's entropy, for a run that names none.
uint64_t random_seed();

enum class inherited_check { sample, full };

// What a backup verified of its image, as the reports show it.
struct backup_verification {
    uint64_t read_back_bytes = 0, read_back_chunks = 0; // written and read back
    uint64_t written_chunks = 0;
    double read_back_seconds = 0;
    bool incremental = false;
    uint64_t inherited_chunks = 0, inherited_checked = 0;
    double inherited_seconds = 0;
    inherited_check level = inherited_check::sample;
    uint64_t seed = 0;
    std::string manifest, manifest_sha256; // once written
    // Every chunk of the image was compared with its hash.
    bool complete() const {
        return !manifest.empty() && read_back_chunks == written_chunks &&
               inherited_checked == inherited_chunks;
    }
    nlohmann::json json() const; // docs/json-reports.md
    // The table's rows: [label, text].
    std::vector<std::vector<std::string>> rows() const;
};

} // namespace vsk
