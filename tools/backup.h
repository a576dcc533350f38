// SPDX-License-Identifier: GPL-2.0
// vsk backup: a snapshot of a disk image (or of one partition of it) taken
// on a machine whose disk is a private copy of the image, copied out while
// writers overwrite random blocks of the live disk. The image file itself is
// only ever read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tools/cli.h"
#include "tools/image_format.h"
#include "tools/phase.h"
#include "tools/progress.h"
#include "tools/verify.h"

namespace vsk {

struct backup_plan {
    uint64_t image_bytes = 0;
    int partition = 0;          // 0: the whole image
    uint64_t device_offset = 0; // bytes into the image
    uint64_t device_bytes = 0;
    std::vector<partition_entry> partitions; // made on the machine's disk
    uint32_t block_size = 4096;
    std::string file_system;     // as libblkid names it; empty: none found
    std::string block_size_from; // "<type> superblock", "--block-size" or "default"
    std::string note;            // for stderr: --block-size overrode the superblock
    std::string scratch_parent;  // where the scratch folder is made
    uint64_t scratch_need = 0;   // bytes the scratch folder may take at most
};

// Checks every path and reads the image's table and file system before any
// work; throws usage_error for a missing or unreadable image, an --out that
// is the image or whose folder takes no files, a scratch folder that takes
// no files or has too little space, a partition that is not there or does
// not fit.
backup_plan plan_backup(const backup_options &opts);

struct backup_report {
    backup_plan plan;
    int writers = 0;
    double seconds = 0;
    uint64_t writes = 0;
    backup_phase phase;
    bool equal = false;
    std::string difference;    // where --out first differs from the image
    uint64_t scratch_peak = 0; // host storage the scratch folder took at its largest
    backup_verification verification;
    machine::shutdown_report machine;
    std::string error; // what ended the backup early
    bool verified() const;
};

// Runs the backup; --out appears, with its manifest, only when it equals the
// image and read back as the copy read it. Throws
// interrupted after the machine is shut down, when a signal ended the run.
backup_report backup(const backup_options &opts, const backup_plan &plan, bool progress_on,
                     std::ostream &err);

// The first byte at which [a_off, a_off + len) of file a and [0, len) of file b
// differ, or a note that one is shorter; empty when they are equal.
std::string first_difference(const std::string &a, uint64_t a_off, const std::string &b,
                             uint64_t len, progress &prog);

} // namespace vsk
