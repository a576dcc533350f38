// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include "tools/ranges.h"

using vsk::merge_changes;
using vsk::range_device;
using vsk::sector_range;

namespace {

cru_entry_v2 rec(uint64_t major, uint64_t minor, uint64_t sector, uint64_t sectors) {
    return {major, minor, sector, sectors};
}

struct merge_case {
    const char *name;
    std::vector<cru_entry_v2> records;
    range_device dev;
    std::vector<sector_range> want;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const merge_case &c, std::ostream *os) {
    *os << c.name;
}

class tool_ranges : public ::testing::TestWithParam<merge_case> {};

TEST_P(tool_ranges, merge_changes) {
    const merge_case &c = GetParam();
    EXPECT_EQ(merge_changes(c.records, c.dev), c.want) << c.name;
}

// After major and minor come the device's length in sectors and the block size, also in sectors,
// to which ranges are widened.
const range_device sda1{8, 1, 1000, 1};
const range_device sda1_blocks{8, 1, 1000, 8};

// Expected ranges are sorted, disjoint pairs of start and count. In the huge case 10 + (2^64 - 5)
// would wrap to 5; the range must instead stop at the device end, 1000 - 10 = 990 sectors. With
// 8-sector blocks, sector 17 widens to 16..23 and sectors 23..24 to 16..31, which merge into {16,
// 16}. Sector 995 widens to 992..999, and a 997-sector device cuts that to 5.
INSTANTIATE_TEST_SUITE_P(
    cases, tool_ranges,
    ::testing::Values(
        merge_case{"none", {}, sda1, {}}, merge_case{"one", {rec(8, 1, 10, 8)}, sda1, {{10, 8}}},
        merge_case{"unsorted and apart",
                   {rec(8, 1, 100, 8), rec(8, 1, 10, 8), rec(8, 1, 50, 1)},
                   sda1,
                   {{10, 8}, {50, 1}, {100, 8}}},
        merge_case{"overlapping", {rec(8, 1, 10, 8), rec(8, 1, 14, 8)}, sda1, {{10, 12}}},
        merge_case{"touching", {rec(8, 1, 10, 8), rec(8, 1, 18, 2)}, sda1, {{10, 10}}},
        merge_case{"contained", {rec(8, 1, 10, 20), rec(8, 1, 12, 2)}, sda1, {{10, 20}}},
        merge_case{"repeated", {rec(8, 1, 10, 8), rec(8, 1, 10, 8)}, sda1, {{10, 8}}},
        merge_case{"other devices and empty writes",
                   {rec(8, 2, 10, 8), rec(9, 1, 10, 8), rec(8, 1, 40, 0), rec(8, 1, 60, 4)},
                   sda1,
                   {{60, 4}}},
        merge_case{"cut at the device end",
                   {rec(8, 1, 996, 8), rec(8, 1, 1000, 8), rec(8, 1, 5000, 8)},
                   sda1,
                   {{996, 4}}},
        merge_case{"huge count does not wrap", {rec(8, 1, 10, ~0ULL - 4)}, sda1, {{10, 990}}},
        merge_case{"widened to whole blocks",
                   {rec(8, 1, 3, 2), rec(8, 1, 17, 1), rec(8, 1, 23, 2)},
                   sda1_blocks,
                   {{0, 8}, {16, 16}}},
        merge_case{"widened but cut at the end",
                   {rec(8, 1, 995, 1)},
                   range_device{8, 1, 997, 8},
                   {{992, 5}}}),
    [](const ::testing::TestParamInfo<merge_case> &info) {
        std::string n = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in these names. They must also
        // be unique, so two case names may not differ in punctuation alone.
        for (char &ch : n)
            if (!isalnum((unsigned char)ch))
                ch = '_';
        return n;
    });

TEST(tool_ranges_total, total_sectors_sums_counts) {
    // Only the counts are added, 8 + 16; the start sectors play no part.
    EXPECT_EQ(vsk::total_sectors({{0, 8}, {16, 16}}), 24u);
    EXPECT_EQ(vsk::total_sectors({}), 0u);
}

} // namespace
