// SPDX-License-Identifier: GPL-2.0
// vsk demo: the main job. A RAM disk with two partitions and simfs on the
// first; writers stamp its blocks; a full backup of a snapshot taken while
// they write, a second snapshot with change tracking, an incremental backup
// of the agent's changed ranges applied onto the full image; each image
// checked against the writers' ledger; stop, unload and the leak check.
#pragma once

#include <cstdint>
#include <string>

#include "machine/machine.h"
#include "tools/cli.h"
#include "tools/phase.h"

namespace vsk {

struct demo_layout {
    uint64_t disk_sectors = 0;
    uint64_t p1_start = 0, p1_sectors = 0; // simfs, snapshotted
    uint64_t p2_start = 0, p2_sectors = 0; // left alone
};

// Partition 1 from 1 MiB over three quarters of the rest, a 1 MiB gap,
// partition 2 to the end; both whole 4 KiB blocks.
demo_layout demo_layout_for(uint64_t disk_bytes);

// A backup of the demo, checked against the writers' ledger.
struct demo_phase : backup_phase {
    uint64_t records = 0;             // incremental only: change records fetched
    uint64_t ranges = 0;              // and the ranges they gave
    uint64_t blocks_written_live = 0; // blocks the writers wrote from the start to the copy's end
    bool verified = false;
    std::string problem;
};

struct demo_plan {
    std::string scratch_parent; // where the scratch folder is made
    uint64_t scratch_need = 0;  // bytes the scratch folder may take at most
};

// Checks --keep and the scratch folder (made if missing, files can be
// created there, room for the run) before any work; throws usage_error.
demo_plan plan_demo(const demo_options &opts);

struct demo_report {
    demo_layout layout;
    uint32_t block_size = 4096;
    int writers = 0;
    double seconds = 0;         // --seconds
    double writers_seconds = 0; // how long they wrote: until both copies were done
    uint64_t writes = 0;
    demo_phase full, incremental;
    bool tracking_ok = false;
    machine::shutdown_report machine;
    std::string error; // what ended the demo early
    std::string kept_dir;
    uint64_t scratch_need = 0;
    uint64_t scratch_peak = 0; // host storage the scratch folder took at its largest
    bool verified() const;
};

// Runs the demo; progress goes to err when progress_on is set. Throws
// interrupted after the machine is shut down, when a signal ended the run.
demo_report demo(const demo_options &opts, const demo_plan &plan, bool progress_on,
                 std::ostream &err);

} // namespace vsk
