// SPDX-License-Identifier: GPL-2.0
// The copies out of a device with several reads in flight: every piece lands
// at its own offset, zero runs stay holes, and a failure names the lowest
// offset that failed, as a copy one piece at a time would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_session.h"
#include "tools/copy.h"
#include "tools/errors.h"

namespace {

constexpr size_t MiB = 1 << 20;

// A host file standing in for the device: every MiB has its own byte, the
// ones listed in zero_mibs are zeros.
std::string make_device(size_t bytes, const std::vector<size_t> &zero_mibs) {
    std::string data(bytes, 0);
    for (size_t off = 0; off < bytes; off++)
        data[off] = (char)(1 + off / MiB + off % 7);
    for (size_t mib : zero_mibs)
        std::fill(data.begin() + (long)(mib * MiB), data.begin() + (long)((mib + 1) * MiB), 0);
    return data;
}

std::string write_temp(const std::string &data) {
    std::string path = make_temp_file("vsk_copy_test");
    std::ofstream(path, std::ios::binary).write(data.data(), (long)data.size());
    return path;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct temp_files {
    std::vector<std::string> paths;
    ~temp_files() {
        for (const std::string &p : paths)
            unlink(p.c_str());
    }
};

TEST(tool_copy, device_copy_puts_every_piece_at_its_offset_and_leaves_zeros_as_holes) {
    // Not a multiple of the piece size, and more pieces than readers.
    const size_t bytes = 13 * MiB + 4096 + 512;
    std::string data = make_device(bytes, {2, 3, 9});
    temp_files t;
    t.paths = {write_temp(data), make_temp_file("vsk_copy_out")};
    std::ostringstream sink;
    vsk::progress quiet(false, sink);

    vsk::copy_result r = vsk::copy_device(vsk::host_calls(), t.paths[0], bytes, t.paths[1], quiet);

    EXPECT_EQ(r.bytes, bytes);
    EXPECT_TRUE(read_file(t.paths[1]) == data);
    struct stat st = {};
    ASSERT_EQ(stat(t.paths[1].c_str(), &st), 0);
    EXPECT_LE((size_t)st.st_blocks * 512, bytes - 3 * MiB + MiB) << "zero pieces were written";
}

TEST(tool_copy, range_copy_takes_each_range_from_its_own_start_in_any_order) {
    const size_t bytes = 8 * MiB;
    std::string data = make_device(bytes, {});
    temp_files t;
    t.paths = {write_temp(data), make_temp_file("vsk_copy_out")};
    std::ostringstream sink;
    vsk::progress quiet(false, sink);
    // Unsorted, overlapping, longer than a piece and a single sector.
    std::vector<vsk::sector_range> ranges = {
        {12000, 4000}, {8, 1}, {2048, 4096}, {3000, 100}, {16383, 1}};

    vsk::copy_result r = vsk::copy_ranges(vsk::host_calls(), t.paths[0], ranges, t.paths[1], quiet);

    EXPECT_EQ(r.bytes, (4000 + 1 + 4096 + 100 + 1) * 512u);
    std::string out = read_file(t.paths[1]);
    ASSERT_EQ(out.size(), bytes);
    std::string want(bytes, 0);
    for (const vsk::sector_range &s : ranges)
        std::copy_n(data.begin() + (long)(s.start * 512), s.count * 512,
                    want.begin() + (long)(s.start * 512));
    EXPECT_TRUE(out == want);
}

TEST(tool_copy, a_failed_copy_names_the_lowest_offset_that_failed) {
    // Every piece from 5 MiB on comes back short or empty.
    std::string data = make_device(5 * MiB + MiB / 2, {});
    temp_files t;
    t.paths = {write_temp(data), make_temp_file("vsk_copy_out")};
    std::ostringstream sink;
    vsk::progress quiet(false, sink);

    try {
        vsk::copy_device(vsk::host_calls(), t.paths[0], 12 * MiB, t.paths[1], quiet);
        FAIL() << "copy past the device's end succeeded";
    } catch (const vsk::run_error &e) {
        EXPECT_NE(std::string(e.what()).find("at byte " + std::to_string(5 * MiB) + " failed"),
                  std::string::npos)
            << e.what();
    }
}

} // namespace
