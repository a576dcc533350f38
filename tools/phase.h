// SPDX-License-Identifier: GPL-2.0
// One snapshot and its copy, as the reports show it: the freeze timings from
// the start reply, what the IO thread saved, what the copy moved.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "tools/copy.h"
#include "tools/session.h"

namespace vsk {

struct backup_phase {
    int session_id = 0;
    double freeze_seconds = 0;
    double frozen_seconds = 0;
    uint64_t cow_blocks = 0;    // blocks the IO thread saved (counted where the tool can tell)
    uint64_t backing_bytes = 0; // size of the backing file after the stop
    uint64_t bytes_copied = 0;
    double copy_seconds = 0;

    // From the start reply.
    void started(const snapshot_session &s);
    // After the copy and the stop.
    void finished(const snapshot_session &s, const copy_result &copy);
    double mib_per_second() const;
    nlohmann::json json() const;
};

} // namespace vsk
