#include <gtest/gtest.h>

#include "tests/tools/tool_test_util.h"
#include "tools/image_format.h"

using vsk::ext_block_size;
using vsk::read_partition_table;

namespace {

struct ext_case {
    const char *name;
    uint32_t written; // 0: no superblock
    uint64_t region_offset;
    uint64_t region_length;
    std::optional<uint32_t> want;
};

void PrintTo(const ext_case &c, std::ostream *os) {
    *os << c.name;
}

class tool_ext_superblock : public ::testing::TestWithParam<ext_case> {};

TEST_P(tool_ext_superblock, ext_block_size) {
    const ext_case &c = GetParam();
    std::vector<uint8_t> img(1 << 20);
    if (c.written)
        put_ext_super(img, c.region_offset, c.written);
    memory_image image(img);
    EXPECT_EQ(ext_block_size(image, c.region_offset, c.region_length), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(cases, tool_ext_superblock,
                         ::testing::Values(ext_case{"ext_1k", 1024, 0, 1 << 20, 1024},
                                           ext_case{"ext_2k", 2048, 0, 1 << 20, 2048},
                                           ext_case{"ext_4k", 4096, 0, 1 << 20, 4096},
                                           ext_case{"ext_64k", 65536, 0, 1 << 20, 65536},
                                           ext_case{"in_a_partition", 4096, 65536, 1 << 19, 4096},
                                           ext_case{"none", 0, 0, 1 << 20, std::nullopt},
                                           ext_case{"region_too_small", 4096, 0, 1024 + 0x39,
                                                    std::nullopt}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(tool_ext_superblock_fields, bad_log_size_is_no_superblock) {
    std::vector<uint8_t> img(8192);
    put_ext_super(img, 0, 1024);
    put_le(img, 1024 + 0x18, 7, 4); // 128 KiB: no ext file system has it
    EXPECT_EQ(ext_block_size(memory_image(img), 0, img.size()), std::nullopt);
}

TEST(tool_ext_superblock_fields, superblock_elsewhere_is_not_found) {
    std::vector<uint8_t> img(1 << 20);
    put_ext_super(img, 0, 4096); // at the start of the image, not of the region
    EXPECT_EQ(ext_block_size(memory_image(img), 65536, 1 << 19), std::nullopt);
}

TEST(tool_partition_table, mbr_primaries_in_table_order) {
    std::vector<uint8_t> img(1 << 20);
    put_mbr_entry(img, 0, 0x83, 2048, 1000);
    put_mbr_entry(img, 2, 0x83, 4096, 500); // entry 2 (partition 3); partition 2 empty
    put_mbr_entry(img, 3, 0x05, 8192, 100); // an extended partition is not one to back up
    auto parts = read_partition_table(memory_image(img));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].number, 1);
    EXPECT_EQ(parts[0].start_sector, 2048u);
    EXPECT_EQ(parts[0].sectors, 1000u);
    EXPECT_EQ(parts[1].number, 3);
    EXPECT_EQ(parts[1].start_sector, 4096u);
}

TEST(tool_partition_table, no_signature_no_table) {
    std::vector<uint8_t> img(1 << 20);
    put_mbr_entry(img, 0, 0x83, 2048, 1000);
    img[511] = 0;
    EXPECT_TRUE(read_partition_table(memory_image(img)).empty());
}

TEST(tool_partition_table, boot_sector_without_table) {
    std::vector<uint8_t> img(4096);
    img[510] = 0x55;
    img[511] = 0xAA;
    img[446] = 0xEB; // code where a boot flag would be
    EXPECT_TRUE(read_partition_table(memory_image(img)).empty());
}

// A protective MBR and a GPT header whose count entries of 128 bytes start at LBA 2.
void put_gpt(std::vector<uint8_t> &img, uint32_t count) {
    put_mbr_entry(img, 0, 0xEE, 1, (uint32_t)(img.size() / 512 - 1));
    memcpy(&img[512], "EFI PART", 8);
    put_le(img, 512 + 72, 2, 8);
    put_le(img, 512 + 80, count, 4);
    put_le(img, 512 + 84, 128, 4);
}

TEST(tool_partition_table, gpt_behind_protective_mbr) {
    std::vector<uint8_t> img(1 << 20);
    put_gpt(img, 4);
    auto entry = [&](int i, uint64_t first, uint64_t last) {
        uint64_t e = 1024 + 128 * (uint64_t)i;
        img[e] = 0xAF; // a type GUID
        put_le(img, e + 32, first, 8);
        put_le(img, e + 40, last, 8);
    };
    entry(0, 34, 1033);
    entry(2, 1034, 2047); // entry 1 unused
    auto parts = read_partition_table(memory_image(img));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].number, 1);
    EXPECT_EQ(parts[0].start_sector, 34u);
    EXPECT_EQ(parts[0].sectors, 1000u);
    EXPECT_EQ(parts[1].number, 3);
    EXPECT_EQ(parts[1].sectors, 1014u);
}

TEST(tool_partition_table, gpt_announced_but_missing) {
    std::vector<uint8_t> img(4096);
    put_mbr_entry(img, 0, 0xEE, 1, 7);
    EXPECT_THROW(read_partition_table(memory_image(img)), vsk::usage_error);
}

TEST(tool_partition_table, gpt_array_beyond_the_image) {
    std::vector<uint8_t> img(4096);
    put_gpt(img, 128);
    EXPECT_THROW(read_partition_table(memory_image(img)), vsk::usage_error);
}

} // namespace
