// SPDX-License-Identifier: GPL-2.0
// Turning the change-tracking agent's records into the ranges an incremental
// backup copies: only the records of one device, each widened to whole
// blocks and cut at the device's end, merged where they overlap or touch,
// sorted by start.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/common/abi.h"

namespace vsk {

struct sector_range {
    uint64_t start = 0; // 512-byte sectors from the start of the device
    uint64_t count = 0;
    bool operator==(const sector_range &) const = default;
};

struct range_device {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t sectors = 0;       // device size; ranges are cut there
    uint32_t block_sectors = 1; // ranges are widened to multiples of this
};

// Sorted, disjoint, non-adjacent ranges covering every sector that a record of
// dev names. Records of other devices and records without sectors are left out.
std::vector<sector_range> merge_changes(const std::vector<cru_entry_v2> &records,
                                        const range_device &dev);

uint64_t total_sectors(const std::vector<sector_range> &ranges);

} // namespace vsk
