// SPDX-License-Identifier: GPL-2.0
// Partition tables and file systems as the backup tool reads them from an
// image: tables written by libfdisk itself (logical partitions, GPT in 512-
// and 4096-byte sectors, a damaged primary GPT header), file systems made by
// mkfs.
#include <gtest/gtest.h>
#include <libfdisk/libfdisk.h>

#include <cstdlib>

#include "tools/host_files.h"
#include "tests/tools/tool_test_util.h"
#include "tools/image_format.h"

using vsk::probe_file_system;
using vsk::read_partition_table;

namespace {

struct part_spec {
    // Partition 1 of the table has partno 0. The number read back, as in want_part, is one higher.
    size_t partno;        // 0-based; 4 and up are logical in an MBR
    uint64_t start, size; // in the table's sectors
    unsigned mbr_type;    // 0: the label's default
};

// A file of bytes with a table of the label ("dos", "gpt") in sector_size
// sectors, written by libfdisk.
void make_table(const std::string &path, uint64_t bytes, const char *label, unsigned sector_size,
                const std::vector<part_spec> &parts) {
    // The length of this zero-filled file is the size of the disk that libfdisk sees, so the file
    // must exist at full length before it is assigned.
    write_file(path, std::vector<uint8_t>(bytes));
    fdisk_context *c = fdisk_new_context();
    ASSERT_NE(c, nullptr);
    // libfdisk applies a saved sector size when a device is assigned, so this has to come first.
    // An image file reports no sector size of its own, and the 4096-byte case depends on this
    // call.
    fdisk_save_user_sector_size(c, sector_size, sector_size);
    ASSERT_EQ(fdisk_assign_device(c, path.c_str(), 0), 0);
    ASSERT_EQ(fdisk_create_disklabel(c, label), 0);
    // Parts are added in the order given, so an MBR's extended container has to be listed before
    // the logical partitions inside it.
    for (const part_spec &s : parts) {
        fdisk_partition *pa = fdisk_new_partition();
        fdisk_partition_set_partno(pa, s.partno);
        fdisk_partition_set_start(pa, s.start);
        fdisk_partition_set_size(pa, s.size);
        // The code lookup is for MBR type bytes. The GPT tests pass 0 and get the label's default
        // type.
        if (s.mbr_type)
            fdisk_partition_set_type(
                pa, fdisk_label_get_parttype_from_code(fdisk_get_label(c, nullptr), s.mbr_type));
        EXPECT_EQ(fdisk_add_partition(c, pa, nullptr), 0) << "partition " << s.partno;
        fdisk_unref_partition(pa);
    }
    // Until this call the new table exists only in the context's memory.
    ASSERT_EQ(fdisk_write_disklabel(c), 0);
    fdisk_deassign_device(c, 0);
    fdisk_unref_context(c);
}

// Units stay at 512 bytes even when the table has larger sectors, unlike those of part_spec.
struct want_part {
    int number;
    uint64_t start, sectors; // 512-byte sectors
};

void expect_parts(const vsk::partition_table &t, const std::vector<want_part> &want) {
    // A wrong count ends the comparison here, before the loop could index past the end of the
    // shorter list.
    ASSERT_EQ(t.partitions.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(t.partitions[i].number, want[i].number) << i;
        EXPECT_EQ(t.partitions[i].start_sector, want[i].start) << i;
        EXPECT_EQ(t.partitions[i].sectors, want[i].sectors) << i;
    }
}

// The container, partition 2, covers sectors 8192 to 28191. The gaps before 10240 and 16384 leave
// room for the record that describes each logical partition.
TEST(tool_partition_table, mbr_logical_partitions_numbered_from_5) {
    vsk::temp_dir dir("vsk-table-");
    make_table(dir.file("img"), 16 << 20, "dos", 512,
               {{0, 2048, 4096, 0x83},
                {1, 8192, 20000, 0x05},
                {4, 10240, 4096, 0x83},
                {5, 16384, 8192, 0x83}});
    vsk::partition_table t = read_partition_table(dir.file("img"));
    EXPECT_EQ(t.label, "dos");
    expect_parts(t, {{1, 2048, 4096}, {5, 10240, 4096}, {6, 16384, 8192}}); // no container
}

// Partition 3 is added before partition 1, and slot 2 stays empty. The reader must sort by number
// and keep the gap rather than renumber.
TEST(tool_partition_table, gpt_in_order_of_numbers) {
    vsk::temp_dir dir("vsk-table-");
    make_table(dir.file("img"), 16 << 20, "gpt", 512, {{2, 8192, 8192, 0}, {0, 2048, 4096, 0}});
    vsk::partition_table t = read_partition_table(dir.file("img"));
    EXPECT_EQ(t.label, "gpt");
    EXPECT_EQ(t.sector_size, 512u);
    expect_parts(t, {{1, 2048, 4096}, {3, 8192, 8192}});
}

TEST(tool_partition_table, gpt_of_4096_byte_sectors) {
    vsk::temp_dir dir("vsk-table-");
    make_table(dir.file("img"), 16 << 20, "gpt", 4096, {{0, 256, 512, 0}, {1, 1024, 1024, 0}});
    vsk::partition_table t = read_partition_table(dir.file("img"));
    EXPECT_EQ(t.label, "gpt");
    EXPECT_EQ(t.sector_size, 4096u);
    // One table sector is eight 512-byte sectors: start 256 becomes 2048, size 512 becomes 4096,
    // and 1024 becomes 8192.
    expect_parts(t, {{1, 2048, 4096}, {2, 8192, 8192}});
}

TEST(tool_partition_table, damaged_primary_gpt_header_read_from_the_backup) {
    vsk::temp_dir dir("vsk-table-");
    make_table(dir.file("img"), 16 << 20, "gpt", 512, {{0, 2048, 4096, 0}});
    std::vector<uint8_t> img = read_file(dir.file("img"));
    // The primary header fills the second sector, hence the offset of 512.
    img[512 + 24] ^= 0xFF; // the header's own LBA: its checksum no longer holds
    write_file(dir.file("img"), img);
    expect_parts(read_partition_table(dir.file("img")), {{1, 2048, 4096}});
}

TEST(tool_partition_table, both_gpt_headers_damaged_refused) {
    vsk::temp_dir dir("vsk-table-");
    make_table(dir.file("img"), 16 << 20, "gpt", 512, {{0, 2048, 4096, 0}});
    std::vector<uint8_t> img = read_file(dir.file("img"));
    img[512 + 24] ^= 0xFF;
    // The backup header is in the image's last sector, with the same field 24 bytes in.
    img[img.size() - 512 + 24] ^= 0xFF;
    write_file(dir.file("img"), img);
    // A table that is there but unreadable must throw, so that it is not mistaken for an image
    // without one, which gives an empty label.
    EXPECT_THROW(read_partition_table(dir.file("img")), vsk::usage_error);
}

TEST(tool_partition_table, none) {
    vsk::temp_dir dir("vsk-table-");
    write_file(dir.file("img"), std::vector<uint8_t>(1 << 20));
    vsk::partition_table t = read_partition_table(dir.file("img"));
    EXPECT_EQ(t.label, "");
    EXPECT_TRUE(t.partitions.empty());
}

// File systems made by their own mkfs, probed at an offset as in a partition.
struct fs_case {
    // Also the suffix of the test's name, so only letters, digits and underscores will do.
    const char *name;
    const char *mkfs; // "%s" is the file
    const char *type;
    // For vfat this is the sector size given with -S, not the cluster size.
    uint32_t block_size;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const fs_case &c, std::ostream *os) {
    *os << c.name;
}

class tool_file_system : public ::testing::TestWithParam<fs_case> {};

TEST_P(tool_file_system, type_and_block_size) {
    const fs_case &c = GetParam();
    vsk::temp_dir dir("vsk-fs-");
    std::string fs = dir.file("fs");
    write_file(fs, std::vector<uint8_t>(8 << 20));
    char cmd[512];
    snprintf(cmd, sizeof(cmd), c.mkfs, fs.c_str());
    // A missing mkfs gives a nonzero status too, so the test then fails rather than being skipped.
    ASSERT_EQ(system((std::string(cmd) + " >/dev/null 2>&1").c_str()), 0) << cmd;
    std::vector<uint8_t> img(1 << 20, 0xAB); // something before it that is no file system
    std::vector<uint8_t> body = read_file(fs);
    img.insert(img.end(), body.begin(), body.end());
    write_file(dir.file("img"), img);
    // The offset equals the length of the filler, and both it and the size are in bytes. A probe
    // that ignored the offset would meet only 0xAB.
    vsk::file_system_info info = probe_file_system(dir.file("img"), 1 << 20, body.size());
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.block_size, c.block_size);
}

INSTANTIATE_TEST_SUITE_P(
    cases, tool_file_system,
    ::testing::Values(fs_case{"ext4_1k", "mkfs.ext4 -q -F -b 1024 %s", "ext4", 1024},
                      fs_case{"ext4_4k", "mkfs.ext4 -q -F -b 4096 %s", "ext4", 4096},
                      fs_case{"ext2_2k", "mkfs.ext2 -q -F -b 2048 %s", "ext2", 2048},
                      fs_case{"vfat_512", "mkfs.vfat -S 512 %s", "vfat", 512},
                      fs_case{"vfat_4k_sectors", "mkfs.vfat -S 4096 %s", "vfat", 4096}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(tool_file_system_probe, none_found) {
    vsk::temp_dir dir("vsk-fs-");
    write_file(dir.file("img"), std::vector<uint8_t>(4 << 20));
    vsk::file_system_info info = probe_file_system(dir.file("img"), 0, 4 << 20);
    EXPECT_EQ(info.type, "");
    // No file system means no block size at all, not a size of 0.
    EXPECT_EQ(info.block_size, std::nullopt);
}

TEST(tool_file_system_probe, superblock_outside_the_region_not_found) {
    vsk::temp_dir dir("vsk-fs-");
    std::vector<uint8_t> img(4 << 20);
    put_ext_super(img, 0, 4096); // at the start of the image, not of the region
    write_file(dir.file("img"), img);
    // The region runs from 1 MiB to 3 MiB and holds only zeros, so finding ext here would mean the
    // offset was ignored.
    EXPECT_EQ(probe_file_system(dir.file("img"), 1 << 20, 2 << 20).type, "");
}

} // namespace
