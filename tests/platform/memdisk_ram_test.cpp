// SPDX-License-Identifier: GPL-2.0
#include <algorithm>
#include <cstring>
#include <vector>

#include "support/platform_fixture.h"

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/syscalls.h"
#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "platform/model/memory.h"
#include "blk_test_util.h"

class memdisk_ram : public PlatformTest {};
class blk_node_transfers : public PlatformTest {};

namespace {

struct memdisk *make_disk(uint64_t bytes) {
    memdisk_options o;
    o.size_bytes = bytes;
    return memdisk_create(o);
}

} // namespace

// The page table is sized to the disk: its first and last sectors hold data
// at every size, across the boundaries of the table's levels, and discarding
// them gives their pages back.
TEST_F(memdisk_ram, first_and_last_sector_at_table_level_boundaries) {
    const uint64_t sizes[] = {
        512,                     // one sector, one partial page
        4096,                    // exactly one page
        4096 + 512,              // a second, partial page
        (2ULL << 20) + 512,      // one page past the first table node
        (1ULL << 30) + 4096,     // one page past a full second level
        (1ULL << 50) + 3 * 4096, // deep and sparse
    };
    for (uint64_t bytes : sizes) {
        struct memdisk *md = make_disk(bytes);
        ASSERT_NE(md, nullptr) << bytes;
        struct block_device *bdev = memdisk_bdev(md, 0);
        sector_t last = bytes / 512 - 1;
        char first_data[512], last_data[512], back[512];
        memset(first_data, 0x11, sizeof(first_data));
        memset(last_data, 0x22, sizeof(last_data));
        EXPECT_EQ(blk_test_rw(bdev, REQ_OP_WRITE, 0, first_data, 512), 0) << bytes;
        EXPECT_EQ(blk_test_rw(bdev, REQ_OP_WRITE, last, last_data, 512), 0) << bytes;
        size_t pages = bytes > 4096 ? 2 : 1;
        EXPECT_EQ(memdisk_pages(md), pages) << bytes;
        EXPECT_EQ(blk_test_rw(bdev, REQ_OP_READ, last, back, 512), 0);
        EXPECT_EQ(memcmp(back, last_data, 512), 0) << bytes;
        if (last > 0) {
            EXPECT_EQ(blk_test_rw(bdev, REQ_OP_READ, 0, back, 512), 0);
            EXPECT_EQ(memcmp(back, first_data, 512), 0) << bytes;
        }

        // Whole pages are given back; the partial last page is zeroed.
        for (sector_t start : {(sector_t)0, last & ~(sector_t)7}) {
            struct bio *bio =
                blk_test_bio(bdev, REQ_OP_DISCARD, start,
                             (unsigned int)std::min<uint64_t>(8, bytes / 512 - start));
            EXPECT_EQ(submit_bio_wait(bio), 0);
            bio_put(bio);
        }
        EXPECT_EQ(memdisk_pages(md), bytes % 4096 ? 1u : 0u) << bytes;
        EXPECT_EQ(blk_test_rw(bdev, REQ_OP_READ, last, back, 512), 0);
        EXPECT_EQ(memcmp(back, std::vector<char>(512, 0).data(), 512), 0) << bytes;
        memdisk_destroy(md);
    }
}

// An open node keeps the bio and pages of its last transfer for the next one:
// a stream of transfers allocates nothing more, and closing frees it all.
TEST_F(blk_node_transfers, stream_allocates_nothing_after_the_first_and_close_frees) {
    struct memory_state before = memory_snapshot();
    struct memdisk *md = make_disk(8 << 20);
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(mknod_blk("/dev/sdreuse", memdisk_devt(md, 0)), 0);
    int fd = sys_open("/dev/sdreuse", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> big(64 * 1024, 0x5c), back(64 * 1024);
    ASSERT_EQ(sys_pwrite(fd, big.data(), big.size(), 0), (ssize_t)big.size());
    long pages = memory_total_kind("page"), kmallocs = memory_total_kind("kmalloc");
    for (int i = 0; i < 50; i++) {
        size_t len = i % 2 ? 4096 : big.size();
        long long pos = len == 4096 ? (long long)(i % 7) * 4096 : 0; // inside what was written
        ASSERT_EQ(sys_pread(fd, back.data(), len, pos), (ssize_t)len);
        ASSERT_EQ(memcmp(back.data(), big.data(), len), 0);
        ASSERT_EQ(sys_pwrite(fd, big.data(), len, pos), (ssize_t)len);
    }
    EXPECT_EQ(memory_total_kind("page"), pages);
    EXPECT_EQ(memory_total_kind("kmalloc"), kmallocs);
    sys_close(fd);
    unlink_node("/dev/sdreuse");
    memdisk_destroy(md);
    EXPECT_EQ(memory_leaks_since(before), "");
}

// A bio that the device still holds after ending it is left to the device:
// the next transfer uses a bio of its own, and the held one stays intact.
TEST_F(blk_node_transfers, bio_still_held_by_the_device_is_not_reused) {
    struct memory_state before = memory_snapshot();
    auto *t = new blk_test_disk(100);
    ASSERT_EQ(t->add(), 0);
    std::vector<struct bio *> held;
    t->route = [&](struct bio *bio) {
        bio_get(bio);
        held.push_back(bio);
        bio_endio(bio);
    };
    ASSERT_EQ(mknod_blk("/dev/testheld", disk_devt(t->disk)), 0);
    int fd = sys_open("/dev/testheld", O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    dio_buffer buf(512);
    ASSERT_EQ(sys_pread(fd, buf.data(), buf.size(), 0), 512);
    ASSERT_EQ(sys_pread(fd, buf.data(), buf.size(), 512), 512);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_NE(held[0], held[1]);
    EXPECT_EQ(held[0]->bi_iter.bi_sector, 0u) << "the held bio was not reset for reuse";
    sys_close(fd);
    for (struct bio *bio : held)
        bio_put(bio);
    unlink_node("/dev/testheld");
    delete t;
    EXPECT_EQ(memory_leaks_since(before), "");
}
