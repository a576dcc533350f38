// SPDX-License-Identifier: GPL-2.0
// An image of a snapshot device with its manifest, on either backend: the
// copy (the whole device, or the changed chunks onto a copy of a base) with
// the hashes taken from what it read, then (the snapshot stopped) the
// read-back of every chunk written and the check of the chunks an
// incremental inherits against its base's manifest, and the commit that puts
// image and manifest in place together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/copy.h"
#include "tools/files.h"
#include "tools/manifest.h"
#include "tools/verify.h"

namespace vsk {

// What the manifest says of the snapshot, known once it has started.
struct snapshot_facts {
    std::string device; // "MAJOR:MINOR BYTES PATH"
    uint64_t device_bytes = 0;
    int session_id = 0;
    int64_t snapshot_time = 0;
    std::string snapshot_started; // UTC
    uint32_t block_size = 0;
};

// The base of an incremental, its manifest checked against the device.
struct incremental_base {
    std::string path; // as --base names it
    loaded_manifest manifest;
    inherited_check level = inherited_check::sample;
    uint64_t seed = 0;
};

struct image_copy {
    copy_result copy;
    image_manifest manifest;                // without the image's name until commit_image
    std::vector<uint64_t> written;          // the chunks copied from the snapshot device, ascending
    const incremental_base *base = nullptr; // an incremental's
    backup_verification verification;       // filled in by verify_image_copy and commit_image
};

// The whole device copied into partial (an existing file), hashed as it is
// read.
image_copy copy_full_image(const system_calls &sys, const std::string &node,
                           const snapshot_facts &snap, const std::string &partial, progress &prog);

// The base's manifest beside it: throws usage_error when it is missing,
// damaged, or of another device or size.
incremental_base load_base(const std::string &path, const std::string &device,
                           uint64_t device_bytes);

// The chunks the ranges touch copied onto partial (a copy of the base, made
// here), hashed as they are read; the others keep the base's hashes.
image_copy copy_incremental_image(const system_calls &sys, const std::string &node,
                                  const snapshot_facts &snap, const incremental_base &base,
                                  const std::vector<sector_range> &ranges,
                                  const std::string &partial, progress &prog);

// Needs no snapshot, so it runs once the session is stopped: the written
// chunks read back from the disk against the snapshot's hashes, and an
// incremental's inherited chunks (every one, or the base's sample) against
// the base's manifest. Throws run_error naming the first chunk that differs
// (for the base's: naming the base as damaged).
void verify_image_copy(image_copy &img, const std::string &partial, progress &prog);

// Puts the image and its manifest "<out>.manifest" in place: the manifest
// written beside and synced, an older manifest of out removed, the image
// renamed, then the manifest, each followed by a sync of the folder. A crash
// leaves no manifest, or a whole one, never one that passes for another
// image. Fills in the verification's manifest and returns its SHA-256.
std::string commit_image(atomic_output &out, const std::string &out_path, image_copy &img);

} // namespace vsk
