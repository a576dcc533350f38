// SPDX-License-Identifier: GPL-2.0
#include "tools/ranges.h"

#include <algorithm>

namespace vsk {

// Filters, clips and widens the records one by one, then sorts them so that a single pass can
// merge, comparing each range just with the last merged one. total_sectors sums the counts of such
// a list.
std::vector<sector_range> merge_changes(const std::vector<cru_entry_v2> &records,
                                        const range_device &dev) {
    const uint64_t align = dev.block_sectors ? dev.block_sectors : 1;
    std::vector<sector_range> ranges;
    for (const cru_entry_v2 &r : records) {
        if (r.major != dev.major || r.minor != dev.minor || r.sectors == 0)
            continue;
        if (r.sector >= dev.sectors)
            continue; // the tracked range takes in the sector after the device's end
        // Compared with the room left, not added first, so a huge count cannot wrap around; the
        // check above keeps the subtraction from going below zero.
        uint64_t end = r.sectors > dev.sectors - r.sector ? dev.sectors : r.sector + r.sectors;
        uint64_t start = r.sector / align * align;
        // With blocks of 8 on a device of 1003 sectors, sectors 998 to 1001 become start 992 and
        // end 1008, cut to 1003.
        end = std::min((end + align - 1) / align * align, dev.sectors);
        ranges.push_back({start, end - start});
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const sector_range &a, const sector_range &b) { return a.start < b.start; });

    std::vector<sector_range> merged;
    for (const sector_range &r : ranges) {
        if (!merged.empty() && r.start <= merged.back().start + merged.back().count) {
            sector_range &last = merged.back();
            // The larger end wins, since r may lie wholly inside last.
            last.count = std::max(last.start + last.count, r.start + r.count) - last.start;
            continue;
        }
        merged.push_back(r);
    }
    return merged;
}

uint64_t total_sectors(const std::vector<sector_range> &ranges) {
    uint64_t n = 0;
    for (const sector_range &r : ranges)
        n += r.count;
    return n;
}

} // namespace vsk
