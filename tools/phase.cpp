// SPDX-License-Identifier: GPL-2.0
#include "tools/phase.h"

#include <filesystem>

#include "tools/report.h"

namespace vsk {

// Gathers the figures of one snapshot and its copy: started takes the session's id and freeze
// times, finished adds the copy's bytes and time and the backing file's size, and json puts them
// out with the rate worked out from them. Neither of the first two sets cow_blocks, which stays 0
// unless the caller fills it in.
void backup_phase::started(const snapshot_session &s) {
    session_id = s.id();
    freeze_seconds = seconds_of(s.reply().freeze_sec, s.reply().freeze_nsec);
    frozen_seconds = seconds_of(s.reply().frozen_sec, s.reply().frozen_nsec);
}

void backup_phase::finished(const snapshot_session &s, const copy_result &copy) {
    bytes_copied = copy.bytes;
    copy_seconds = copy.seconds;
    std::error_code ec;
    backing_bytes = std::filesystem::file_size(s.backing_file(), ec);
}

double backup_phase::mib_per_second() const {
    // 104857600 bytes in 2 s give 50; a copy with no time measured gives 0 instead of a division
    // by zero.
    return copy_seconds > 0 ? (double)bytes_copied / (1 << 20) / copy_seconds : 0;
}

nlohmann::json backup_phase::json() const {
    return {
        {"session_id", session_id},
        {"freeze_seconds", freeze_seconds},
        {"freeze_seconds_below", below_tick(freeze_seconds)},
        {"frozen_seconds", frozen_seconds},
        {"frozen_seconds_below", below_tick(frozen_seconds)},
        {"cow_blocks", cow_blocks},
        {"backing_file_bytes", backing_bytes},
        {"bytes_copied", bytes_copied},
        {"copy_seconds", copy_seconds},
        {"mib_per_second", mib_per_second()},
    };
}

} // namespace vsk
