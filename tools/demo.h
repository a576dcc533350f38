// vsk demo: the main job. A RAM disk with two partitions and simfs on the
// first; writers stamp its blocks; a full backup of a snapshot taken while
// they write, a second snapshot with change tracking, an incremental backup
// of the agent's changed ranges applied onto the full image; each image
// checked against the writers' ledger; stop, unload and the leak check.
#pragma once

#include <cstdint>
#include <string>

#include "tools/cli.h"

namespace vsk {

struct demo_layout {
    uint64_t disk_sectors = 0;
    uint64_t p1_start = 0, p1_sectors = 0; // simfs, snapshotted
    uint64_t p2_start = 0, p2_sectors = 0; // left alone
};

// Partition 1 from 1 MiB over three quarters of the rest, a 1 MiB gap,
// partition 2 to the end; both whole 4 KiB blocks.
demo_layout demo_layout_for(uint64_t disk_bytes);

struct backup_phase {
    int session_id = 0;
    double freeze_seconds = 0;
    double frozen_seconds = 0;
    uint64_t cow_blocks = 0;    // blocks the IO thread saved in the backing file
    uint64_t backing_bytes = 0; // size of the backing file
    uint64_t bytes_copied = 0;
    double copy_seconds = 0;
    uint64_t records = 0; // incremental only
    uint64_t ranges = 0;
    bool verified = false;
    std::string problem;
};

struct demo_report {
    demo_layout layout;
    uint32_t block_size = 4096;
    int writers = 0;
    double seconds = 0;
    uint64_t writes = 0;
    backup_phase full, incremental;
    bool tracking_ok = false;
    bool unloaded = false;
    std::string leaks;
    int bug_reports = 0;
    std::string error; // a failure that ended the demo early
    std::string kept_dir;
    bool verified() const;
};

// Runs the demo; progress goes to err when progress_on is set.
demo_report demo(const demo_options &opts, bool progress_on, std::ostream &err);

} // namespace vsk
