// SPDX-License-Identifier: GPL-2.0
#include <atomic>
#include <string>
#include <vector>

#include "support/platform_fixture.h"

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/syscalls.h"
#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "platform/model/memory.h"
#include "blk_test_util.h"

// These tests check the block layer model at three levels: registering and opening devices,
// sending bios to a memdisk, and using device nodes through system calls. Many write by one path
// and read back by another, usually memdisk_read, which takes byte offsets on the whole disk, so a
// partition's start sector has to be added in. Errors are injected into the memdisk before the
// operation they should hit. A test closes its files and puts its block devices before it destroys
// the disk under them.
class blk_disk : public PlatformTest {};
class blk_memdisk : public PlatformTest {};
class blk_syscalls : public PlatformTest {};

namespace {

// Each partition is a start and a length in 512-byte sectors, and partition numbers follow the
// order of the list from 1. The caller owns the disk and must end it with memdisk_destroy.
struct memdisk *make_memdisk(uint64_t bytes, std::vector<memdisk_partition> parts = {}) {
    memdisk_options o;
    o.size_bytes = bytes;
    o.partitions = std::move(parts);
    return memdisk_create(o);
}

} // namespace

TEST_F(blk_disk, register_blkdev_fixed_dynamic_and_busy) {
    EXPECT_EQ(register_blkdev(200, "a"), 0);
    EXPECT_EQ(register_blkdev(200, "b"), -EBUSY);
    // Major 0 asks for a free number, which becomes the return value; a fixed major returns 0 on
    // success.
    int dyn = register_blkdev(0, "dyn");
    EXPECT_GE(dyn, 234);
    EXPECT_LE(dyn, 254);
    EXPECT_NE(register_blkdev(0, "dyn2"), dyn);
    unregister_blkdev(200, "a");
    EXPECT_EQ(register_blkdev(200, "c"), 0);
    unregister_blkdev(200, "c");
    unregister_blkdev((unsigned int)dyn, "dyn");
    // Dynamic majors are handed out from the top down, so the second one is taken to be one below
    // the first.
    unregister_blkdev((unsigned int)dyn - 1, "dyn2");
}

TEST_F(blk_disk, partitions_numbered_and_openable_by_number) {
    struct memdisk *md = make_memdisk(64 << 20, {{2048, 4096}, {8192, 10000}});
    ASSERT_NE(md, nullptr);
    struct gendisk *disk = memdisk_disk(md);
    EXPECT_EQ(disk->major, MEMDISK_MAJOR);
    struct {
        // Partition 0 stands for the whole disk: 64 MiB in 512-byte sectors is 131072.
        int partno;
        sector_t start, len;
    } cases[] = {{0, 0, (64 << 20) / 512}, {1, 2048, 4096}, {2, 8192, 10000}};
    for (auto &c : cases) {
        // A partition's minor is the disk's first minor plus its number.
        dev_t dev = MKDEV((unsigned int)MEMDISK_MAJOR, (unsigned int)disk->first_minor + c.partno);
        struct block_device *bdev = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(bdev)) << c.partno;
        EXPECT_EQ(bdev, memdisk_bdev(md, c.partno));
        EXPECT_EQ(bdev->bd_dev, dev);
        EXPECT_EQ(bdev->bd_partno, c.partno);
        EXPECT_EQ(bdev->bd_start_sect, c.start);
        EXPECT_EQ(bdev_nr_sectors(bdev), c.len);
        EXPECT_EQ(bdev->bd_disk, disk);
        EXPECT_EQ(bdev->bd_queue, disk->queue);
        blkdev_put(bdev, nullptr);
    }
    // Only partitions 1 and 2 exist, so minor 3 names no device.
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(MKDEV(MEMDISK_MAJOR, disk->first_minor + 3), BLK_OPEN_READ,
                                        nullptr, nullptr)),
              -ENXIO);
    // Taken numbers and partitions past the end are refused.
    EXPECT_EQ(blk_model_add_partition(disk, 1, 0, 10), nullptr);
    // The start is 131067 and the length 10, so the partition would end 5 sectors past the disk's
    // 131072.
    EXPECT_EQ(blk_model_add_partition(disk, 3, (64 << 20) / 512 - 5, 10), nullptr);
    // The sector range would fit; it is the partition number that is refused.
    EXPECT_EQ(blk_model_add_partition(disk, 256, 0, 10), nullptr);
    // One beyond the disk's minors gets an extended number, as the kernel's.
    struct block_device *ext = blk_model_add_partition(disk, MEMDISK_MINORS, 0, 10);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(MAJOR(ext->bd_dev), 259u);
    struct block_device *opened = blkdev_get_by_dev(ext->bd_dev, BLK_OPEN_READ, nullptr, nullptr);
    EXPECT_EQ(opened, ext);
    // A failed open yields an error pointer and not null, which must never reach blkdev_put.
    if (!IS_ERR(opened))
        blkdev_put(opened, nullptr);
    memdisk_destroy(md);
}

TEST_F(blk_disk, blkdev_get_by_dev_calls_open_release_and_counts_openers) {
    struct memdisk *md = make_memdisk(8 << 20, {{2048, 2048}});
    ASSERT_NE(md, nullptr);
    struct block_device *part0 = memdisk_bdev(md, 0), *part1 = memdisk_bdev(md, 1);
    struct block_device *a =
        blkdev_get_by_dev(memdisk_devt(md, 1), BLK_OPEN_READ, nullptr, nullptr);
    struct block_device *b =
        blkdev_get_by_dev(memdisk_devt(md, 0), BLK_OPEN_READ, nullptr, nullptr);
    ASSERT_EQ(a, part1);
    ASSERT_EQ(b, part0);
    EXPECT_EQ(atomic_read(&part1->bd_openers), 1);
    // Opening partition 1 counts once on the partition and once on the whole disk; the direct open
    // of the disk adds the second.
    EXPECT_EQ(atomic_read(&part0->bd_openers), 2) << "a partition open holds the whole disk";
    EXPECT_EQ(memdisk_get_stats(md).opens, 2u);

    // Makes the disk's own open method fail until it is reset with 0. The failed open must take
    // back whatever it had counted, so the whole disk stays at 2 openers.
    memdisk_fail_open(md, -EACCES);
    struct block_device *c =
        blkdev_get_by_dev(memdisk_devt(md, 1), BLK_OPEN_READ, nullptr, nullptr);
    EXPECT_EQ(PTR_ERR(c), -EACCES) << "the disk's open error reaches the caller";
    EXPECT_EQ(atomic_read(&part0->bd_openers), 2);
    memdisk_fail_open(md, 0);

    blkdev_put(a, nullptr);
    blkdev_put(b, nullptr);
    EXPECT_EQ(atomic_read(&part0->bd_openers), 0);
    EXPECT_EQ(atomic_read(&part1->bd_openers), 0);
    // Two successful opens, two releases: the open that failed must not be paired with one.
    EXPECT_EQ(memdisk_get_stats(md).releases, 2u);
    memdisk_destroy(md);
}

// A mounted file system's exclusive claim does not stop a holder-less open.
TEST_F(blk_disk, blkdev_get_by_dev_holderless_open_while_held) {
    struct memdisk *md = make_memdisk(8 << 20, {{2048, 2048}});
    ASSERT_NE(md, nullptr);
    // Only the addresses of these two serve, as identities of the claimants; their values are
    // never read.
    int fs_holder, other_holder;
    const struct blk_holder_ops hops = {};
    dev_t dev = memdisk_devt(md, 1);
    struct block_device *fs =
        blkdev_get_by_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE, &fs_holder, &hops);
    ASSERT_FALSE(IS_ERR(fs));
    EXPECT_EQ(fs->bd_holder, &fs_holder);
    EXPECT_EQ(fs->bd_holder_ops, &hops);

    struct block_device *reader = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
    EXPECT_EQ(reader, fs);
    // The claim shuts out another holder, even one that only wants to read.
    EXPECT_EQ(PTR_ERR(blkdev_get_by_dev(dev, BLK_OPEN_READ, &other_holder, nullptr)), -EBUSY);
    blkdev_put(reader, nullptr);
    EXPECT_EQ(fs->bd_holder, &fs_holder) << "a holder-less release keeps the claim";
    // The holder passed to the put has to be the one given at open, as this is what ends the
    // claim.
    blkdev_put(fs, &fs_holder);
    EXPECT_EQ(fs->bd_holder, nullptr);
    // With the claim gone the holder that got -EBUSY before can take the device.
    struct block_device *again = blkdev_get_by_dev(dev, BLK_OPEN_READ, &other_holder, nullptr);
    EXPECT_FALSE(IS_ERR(again));
    blkdev_put(again, &other_holder);
    memdisk_destroy(md);
}

TEST_F(blk_disk, queue_limit_setters_recorded) {
    blk_test_disk t(100);
    struct request_queue *q = t.disk->queue;
    blk_queue_logical_block_size(q, 4096);
    EXPECT_EQ(q->limits.logical_block_size, 4096u);
    // Raising the logical size pulls the physical size up with it; the call below then raises the
    // physical size alone.
    EXPECT_EQ(q->limits.physical_block_size, 4096u) << "physical is never below logical";
    blk_queue_physical_block_size(q, 8192);
    blk_queue_io_min(q, 8192);
    blk_queue_max_hw_sectors(q, 65535);
    blk_queue_max_segments(q, 1024);
    blk_queue_max_segment_size(q, 1 << 20);
    blk_queue_dma_alignment(q, 7);
    blk_queue_bounce_limit(q, BLK_BOUNCE_NONE);
    blk_queue_segment_boundary(q, 0xffff);
    blk_queue_max_discard_sectors(q, 123);
    blk_queue_max_write_zeroes_sectors(q, 456);
    EXPECT_EQ(q->limits.physical_block_size, 8192u);
    EXPECT_EQ(q->limits.io_min, 8192u);
    EXPECT_EQ(q->limits.max_hw_sectors, 65535u);
    // The hardware limit of 65535 does not carry over to max_sectors, which stays capped at 2560
    // sectors, or 1280 KiB.
    EXPECT_EQ(q->limits.max_sectors, 2560u);
    EXPECT_EQ(q->limits.max_segments, 1024);
    EXPECT_EQ(q->limits.max_segment_size, 1u << 20);
    EXPECT_EQ(q->limits.dma_alignment, 7u);
    EXPECT_EQ(q->limits.bounce, BLK_BOUNCE_NONE);
    EXPECT_EQ(q->limits.seg_boundary_mask, 0xffffUL);
    EXPECT_EQ(q->limits.max_discard_sectors, 123u);
    EXPECT_EQ(q->limits.max_write_zeroes_sectors, 456u);
    // In the kernel a nonzero virt boundary also lifts max_segment_size, so setting it before the
    // check above could upset the value of 1 << 20.
    blk_queue_virt_boundary(q, 4095);
    EXPECT_EQ(q->limits.virt_boundary_mask, 4095UL);
}

// An open device stays valid after del_gendisk and put_disk; the last
// blkdev_put frees the disk.
TEST_F(blk_disk, put_disk_while_open_frees_at_last_put) {
    // Taken before the disk exists, so the final comparison covers everything the disk and its
    // partition allocated.
    struct memory_state before = memory_snapshot();
    auto *t = new blk_test_disk(100, {{10, 20}});
    ASSERT_EQ(t->add(), 0);
    struct gendisk *disk = t->disk;
    struct block_device *bdev = blkdev_get_by_dev(MKDEV(240u, 1u), BLK_OPEN_READ, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(bdev));
    delete t; // del_gendisk + put_disk
    // The open device alone keeps the disk alive at this point, so its pointers must still lead to
    // it.
    EXPECT_EQ(bdev->bd_disk, disk);
    EXPECT_EQ(bdev->bd_partno, 1);
    // Without this the last put would look for a release method in freed memory.
    disk->fops = nullptr; // the table lived in the deleted test object
    blkdev_put(bdev, nullptr);
    EXPECT_EQ(memory_leaks_since(before), "");
}

TEST_F(blk_memdisk, ram_disk_sparse_2tib_costs_one_page_per_written_page) {
    struct memdisk *md = make_memdisk(2ULL << 40);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(memdisk_pages(md), 0u);
    struct block_device *bdev = memdisk_bdev(md, 0);
    char sector[512], back[512];
    memset(sector, 0x7e, sizeof(sector));
    // The highest sector is 2^32 - 1, so the test also covers the top of the 32-bit sector range.
    sector_t last = (2ULL << 40) / 512 - 1;
    EXPECT_EQ(blk_test_rw(bdev, REQ_OP_WRITE, last, sector, 512), 0);
    EXPECT_EQ(memdisk_pages(md), 1u);
    // Filled with ones so that the zeros checked below can only come from the read.
    memset(back, 0xff, sizeof(back));
    // This sector shares its 4096-byte page with the one just written, so it shows that the rest
    // of a newly allocated page reads as zeros.
    EXPECT_EQ(blk_test_rw(bdev, REQ_OP_READ, last - 1, back, 512), 0);
    EXPECT_EQ(back[0], 0) << "unwritten sectors read as zeros";
    EXPECT_EQ(memcmp(back, std::vector<char>(512, 0).data(), 512), 0);
    EXPECT_EQ(blk_test_rw(bdev, REQ_OP_READ, last, back, 512), 0);
    EXPECT_EQ(memcmp(back, sector, 512), 0);
    EXPECT_EQ(memdisk_pages(md), 1u) << "reads allocate nothing";
    memdisk_destroy(md);
}

TEST_F(blk_memdisk, memdisk_read_write_agree_with_bios_across_pages) {
    struct memdisk *md = make_memdisk(1 << 20, {{7, 100}});
    ASSERT_NE(md, nullptr);
    std::vector<char> data(8192);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7 + 1);
    // Written through partition 1 at sector 3: disk byte (7 + 3) * 512, across pages.
    EXPECT_EQ(blk_test_rw(memdisk_bdev(md, 1), REQ_OP_WRITE, 3, data.data(), data.size()), 0);
    std::vector<char> direct(data.size());
    // The 8192 bytes start at disk byte 5120 and end at 13312, touching three pages, two of them
    // only in part.
    EXPECT_EQ(memdisk_read(md, 10 * 512, direct.data(), direct.size()), direct.size());
    EXPECT_EQ(direct, data);
    // Now the other way round: a direct write at byte 5220 must show up 100 bytes into sector 10
    // when a bio reads the whole disk.
    EXPECT_EQ(memdisk_write(md, 10 * 512 + 100, "hello", 5), 5u);
    std::vector<char> back(512);
    EXPECT_EQ(blk_test_rw(memdisk_bdev(md, 0), REQ_OP_READ, 10, back.data(), 512), 0);
    EXPECT_EQ(memcmp(back.data() + 100, "hello", 5), 0);
    // Only two bytes lie between this offset and the end of the disk, so 2 of the 100 are
    // returned.
    EXPECT_EQ(memdisk_read(md, (1 << 20) - 2, direct.data(), 100), 2u) << "clipped at the end";
    memdisk_destroy(md);
}

TEST_F(blk_memdisk, injected_errors_by_range_and_count) {
    struct memdisk *md = make_memdisk(1 << 20);
    ASSERT_NE(md, nullptr);
    struct block_device *bdev = memdisk_bdev(md, 0);
    char buf[4096];
    memset(buf, 0x11, sizeof(buf));
    memdisk_fail_range(md, 1, 100, 8); // writes of sectors 100..107
    memdisk_fail_next(md, 0, 2);       // the next two reads
    // The order matters, since the count of two failing reads is used up as the steps run. Each
    // transfer is 4096 bytes, or 8 sectors: the write at 96 covers 96..103 and meets the failing
    // range, the one at 88 ends at 95 and misses it.
    struct {
        enum req_op op;
        sector_t sector;
        int want;
    } steps[] = {
        {REQ_OP_WRITE, 96, -EIO}, // overlaps the range
        {REQ_OP_WRITE, 108, 0},   // just after it
        {REQ_OP_WRITE, 88, 0},    // just before it
        {REQ_OP_READ, 100, -EIO}, // first counted read
        {REQ_OP_READ, 100, -EIO}, // second
        {REQ_OP_READ, 100, 0},    // reads are not in the range
        {REQ_OP_WRITE, 104, -EIO},
    };
    for (auto &s : steps)
        EXPECT_EQ(blk_test_rw(bdev, s.op, s.sector, buf, 4096), s.want)
            << "op " << s.op << " sector " << s.sector;
    char back[512];
    // Sector 100 lay in both failed writes, and none of the writes that passed reached it, so it
    // must still hold zeros and not 0x11.
    memdisk_read(md, 100 * 512, back, 512);
    EXPECT_EQ(back[0], 0) << "a failed write changed the disk";
    // Two writes hit the range and two reads were counted down.
    EXPECT_EQ(memdisk_get_stats(md).errors, 4u);
    memdisk_fail_clear(md);
    EXPECT_EQ(blk_test_rw(bdev, REQ_OP_WRITE, 100, buf, 4096), 0);
    memdisk_destroy(md);
}

// A request split in two and chained: whichever part reaches the disk (and
// completes) first, the parent ends with the error of a failed part. The
// disk only ever writes a failure into a request's status.
TEST_F(blk_memdisk, chained_parent_keeps_a_failed_part_whatever_the_order) {
    // The case to watch is a failed child that completes first: it leaves its error in the parent,
    // whose own part then succeeds and must not reset the status to BLK_STS_OK. The flags cover
    // this for both kinds of memdisk, multi-queue and bio-based.
    struct chain_case {
        bool bio_based;
        bool child_fails, parent_fails;
        bool child_first;
        blk_status_t want;
    } cases[] = {
        {false, true, false, true, BLK_STS_IOERR}, {false, true, false, false, BLK_STS_IOERR},
        {false, false, true, true, BLK_STS_IOERR}, {false, false, true, false, BLK_STS_IOERR},
        {false, false, false, true, BLK_STS_OK},   {true, true, false, true, BLK_STS_IOERR},
        {true, true, false, false, BLK_STS_IOERR}, {true, false, true, true, BLK_STS_IOERR},
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(std::string(c.bio_based ? "bio-based" : "multi-queue") + " child " +
                     (c.child_fails ? "fails" : "ok") + " parent " +
                     (c.parent_fails ? "fails" : "ok") + (c.child_first ? " child first" : ""));
        memdisk_options o;
        o.size_bytes = 1 << 20;
        o.bio_based = c.bio_based;
        struct memdisk *md = memdisk_create(o);
        ASSERT_NE(md, nullptr);
        if (c.child_fails)
            memdisk_fail_range(md, 1, 100, 8); // the child's sectors
        if (c.parent_fails)
            memdisk_fail_range(md, 1, 108, 8); // the parent's own piece
        struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
        std::atomic<int> done{0};
        struct bio *parent = bio_alloc(memdisk_bdev(md, 0), 2, REQ_OP_WRITE, GFP_KERNEL);
        bio_add_page(parent, pages[0], 4096, 0);
        bio_add_page(parent, pages[1], 4096, 0);
        // The 16 sectors run from 100 to 115. The split of 8 gives the child 100..107 and leaves
        // the parent 108..115, which is how the two ranges failed above pick out one part each.
        parent->bi_iter.bi_sector = 100;
        parent->bi_private = &done;
        parent->bi_end_io = [](struct bio *bio) {
            ((std::atomic<int> *)bio->bi_private)->store(1);
        };
        struct bio *child = bio_split(parent, 8, GFP_NOIO, &fs_bio_set);
        ASSERT_NE(child, nullptr);
        // Must come before either submission, since the first part may complete at once and the
        // parent has to be waiting for two by then.
        bio_chain(child, parent);

        submit_bio_noacct(c.child_first ? child : parent);
        // Draining lets the first part finish before the second is sent, which fixes the
        // completion order the case asks for.
        memdisk_drain(md);
        EXPECT_EQ(done.load(), 0) << "the parent waits for both parts";
        submit_bio_noacct(c.child_first ? parent : child);
        memdisk_drain(md);

        EXPECT_EQ(done.load(), 1);
        EXPECT_EQ(parent->bi_status, c.want);
        // The parent's end_io does not put it, so it can still be read above; the child was
        // dropped by its chained completion.
        bio_put(parent);
        __free_page(pages[0]);
        __free_page(pages[1]);
        memdisk_destroy(md);
    }
}

TEST_F(blk_memdisk, file_backed_disk_keeps_data_in_host_file) {
    // The process id keeps test processes that run at the same time from sharing one file.
    std::string path = testing::TempDir() + "memdisk_backing_" + std::to_string(getpid());
    memdisk_options o;
    o.size_bytes = 1 << 20;
    // The options keep only a pointer into path, so the string has to stay alive and unchanged
    // while they are used.
    o.backing_path = path.c_str();
    o.partitions = {{64, 128}};
    struct memdisk *md = memdisk_create(o);
    ASSERT_NE(md, nullptr);
    char buf[1024];
    memset(buf, 0x42, sizeof(buf));
    EXPECT_EQ(blk_test_rw(memdisk_bdev(md, 1), REQ_OP_WRITE, 2, buf, sizeof(buf)), 0);
    // The data went to the file, so the disk allocated no pages of its own.
    EXPECT_EQ(memdisk_pages(md), 0u);
    // Destroying the disk first shows that the file is complete without it and outlives it.
    memdisk_destroy(md);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char back[1024] = {};
    // Partition start 64 plus sector 2 is disk sector 66, byte 33792 of the file.
    fseek(f, (64 + 2) * 512, SEEK_SET);
    EXPECT_EQ(fread(back, 1, sizeof(back), f), sizeof(back));
    fclose(f);
    unlink(path.c_str());
    EXPECT_EQ(memcmp(back, buf, sizeof(buf)), 0);
}

TEST_F(blk_memdisk, discard_zeroes_and_frees_pages) {
    struct memdisk *md = make_memdisk(1 << 20);
    ASSERT_NE(md, nullptr);
    std::vector<char> data(3 * 4096, 0x33);
    memdisk_write(md, 0, data.data(), data.size());
    EXPECT_EQ(memdisk_pages(md), 3u);
    // Sectors 1 to 16 are bytes 512 to 8703. Page 1 lies wholly inside and is freed, while pages 0
    // and 2 are only partly covered and have those parts set to zero.
    struct bio *bio = blk_test_bio(memdisk_bdev(md, 0), REQ_OP_DISCARD, 1, 16);
    EXPECT_EQ(submit_bio_wait(bio), 0);
    bio_put(bio);
    EXPECT_EQ(memdisk_pages(md), 2u) << "the one whole page inside the range is freed";
    std::vector<char> back(data.size());
    memdisk_read(md, 0, back.data(), back.size());
    // ASSERT stops at the first wrong byte, where EXPECT could print thousands of failures.
    for (size_t i = 0; i < back.size(); i++)
        ASSERT_EQ(back[i], i >= 512 && i < 512 + 16 * 512 ? 0 : 0x33) << i;
    memdisk_destroy(md);
}

TEST_F(blk_syscalls, direct_pwrite_pread_through_partition_node) {
    struct memdisk *md = make_memdisk(4 << 20, {{2048, 4096}});
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(mknod_blk("/dev/sda1", memdisk_devt(md, 1)), 0);
    int fd = sys_open("/dev/sda1", O_RDWR | O_DIRECT);
    ASSERT_GE(fd, 0);
    dio_buffer data(100 * 1024); // more than one bio's worth
    // A period of 251 does not line up with sectors or pages, so a block stored in the wrong place
    // shows up as a mismatch.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i % 251);
    EXPECT_EQ(sys_pwrite(fd, data.data(), data.size(), 4096), (ssize_t)data.size());
    dio_buffer direct(data.size());
    // The file position counts from the partition's start, so 2048 sectors are added to get the
    // byte on the disk.
    memdisk_read(md, 2048 * 512 + 4096, direct.data(), direct.size());
    EXPECT_EQ(direct, data);
    dio_buffer back(data.size());
    EXPECT_EQ(sys_pread(fd, back.data(), back.size(), 4096), (ssize_t)back.size());
    EXPECT_EQ(back, data);

    // At and across the partition's end the node answers as the kernel's
    // block-device files do; misaligned direct transfers are refused wherever they lie.
    const long long end = 4096LL * 512;
    // Alignment is judged before the end of the device: 1000 bytes at the end give -EINVAL, while
    // 512 bytes there read 0 and write -ENOSPC. A transfer that straddles the end is cut: 1024
    // bytes from end - 512 move 512. A length of 0 succeeds even at the end.
    struct {
        size_t len;
        long long pos;
        ssize_t read, write;
    } edges[] = {
        {512, 100, -EINVAL, -EINVAL},
        {100, 0, -EINVAL, -EINVAL},
        {512, -512, -EINVAL, -EINVAL},
        {1000, end, -EINVAL, -EINVAL},
        {512, end, 0, -ENOSPC},
        {512, end + 4096, 0, -ENOSPC},
        {0, end, 0, 0},
        {1024, end - 512, 512, 512},
        {64 * 1024, end - 4096, 4096, 4096},
    };
    for (auto &e : edges) {
        SCOPED_TRACE(std::to_string(e.len) + "@" + std::to_string(e.pos));
        // The extra byte gives the case of length 0 a real buffer too.
        dio_buffer out(e.len + 1, 0x5a);
        EXPECT_EQ(sys_pwrite(fd, out.data(), e.len, e.pos), e.write);
        EXPECT_EQ(sys_pread(fd, back.data(), e.len, e.pos), e.read);
    }
    // The short writes stored their part and nothing beyond the partition.
    std::vector<char> last(4096), after(512);
    // The last case asked for 64 KiB from end - 4096, so exactly the final 4096 bytes of the
    // partition must hold its pattern.
    memdisk_read(md, 2048 * 512 + end - 4096, last.data(), last.size());
    EXPECT_EQ(last, std::vector<char>(4096, 0x5a));
    memdisk_read(md, 2048 * 512 + end, after.data(), after.size());
    EXPECT_EQ(after, std::vector<char>(512, 0));
    // The address is well aligned, so the refusal is about memory that cannot be read and not
    // about alignment.
    EXPECT_EQ(sys_pwrite(fd, (void *)4096, 512, 0), -EFAULT);
    EXPECT_EQ(sys_pwrite(fd, back.data() + 8, 512, 0), -EINVAL) << "a buffer off the sector size";

    uint64_t size = 0;
    // The size stored is that of the partition in bytes, 2097152, and not the 4 MiB of the disk.
    EXPECT_EQ(sys_ioctl(fd, 0x80081272, (unsigned long)&size), 0);
    EXPECT_EQ(size, 4096ULL * 512);
    EXPECT_EQ(sys_ioctl(fd, 0x1234, 0), -ENOTTY);
    EXPECT_EQ(sys_close(fd), 0);
    EXPECT_EQ(memdisk_get_stats(md).opens, memdisk_get_stats(md).releases);
    unlink_node("/dev/sda1");
    memdisk_destroy(md);
}

// A tool that copies a device reads until it gets 0 and writes until
// -ENOSPC; both stop exactly at the device's end, the last call cut short.
TEST_F(blk_syscalls, sequential_read_and_write_stop_at_the_end) {
    struct memdisk *md = make_memdisk(1 << 20, {{256, 256}}); // 128 KiB partition
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(mknod_blk("/dev/sdb1", memdisk_devt(md, 1)), 0);
    // Opened without O_DIRECT, so an ordinary vector will do as the buffer whatever its alignment.
    int fd = sys_open("/dev/sdb1", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<char> chunk(48 * 1024, 0x42);

    std::vector<ssize_t> writes, reads;
    // The result that ends the loop is recorded as well, so the lists include the final -ENOSPC or
    // 0. The limit of 8 calls stops a device that never reports its end.
    for (ssize_t n = 1; n > 0 && writes.size() < 8;)
        writes.push_back(n = sys_write(fd, chunk.data(), chunk.size()));
    // Reads and writes share the file position, which the writes left at the end.
    EXPECT_EQ(sys_lseek(fd, 0, SEEK_SET), 0);
    for (ssize_t n = 1; n > 0 && reads.size() < 8;)
        reads.push_back(n = sys_read(fd, chunk.data(), chunk.size()));

    // 128 KiB in steps of 48 KiB makes two full calls and a remainder of 32 KiB.
    EXPECT_EQ(writes, (std::vector<ssize_t>{48 * 1024, 48 * 1024, 32 * 1024, -ENOSPC}));
    EXPECT_EQ(reads, (std::vector<ssize_t>{48 * 1024, 48 * 1024, 32 * 1024, 0}));
    std::vector<char> after(512);
    // The partition covers sectors 256 to 511, so sector 512 is the first one after it and still
    // belongs to the disk.
    memdisk_read(md, 512 * 512, after.data(), after.size());
    EXPECT_EQ(after, std::vector<char>(512, 0)) << "nothing past the partition";
    EXPECT_EQ(sys_close(fd), 0);
    unlink_node("/dev/sdb1");
    memdisk_destroy(md);
}

// The node's methods check the file's own mode, as read(2) and write(2) do,
// also when called directly rather than through a system call.
TEST_F(blk_syscalls, methods_refuse_a_direction_the_file_was_not_opened_for) {
    struct memdisk *md = make_memdisk(1 << 20);
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(mknod_blk("/dev/sdc", memdisk_devt(md, 0)), 0);
    dio_buffer buf(512, 0x11);
    struct mode_case {
        unsigned int flags;
        ssize_t read, write;
    } cases[] = {{O_RDONLY, 512, -EBADF}, {O_WRONLY, -EBADF, 512}, {O_RDWR, 512, 512}};
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.flags);
        int fd = sys_open("/dev/sdc", c.flags | O_DIRECT);
        ASSERT_GE(fd, 0);
        // fget takes a reference of its own, which the fput below has to return in addition to the
        // sys_close.
        struct file *file = fget((unsigned int)fd);
        loff_t pos = 0;
        EXPECT_EQ(file->f_op->write(file, buf.data(), buf.size(), &pos), c.write);
        // A write that went through has moved pos on by 512, so it is reset for the read to start
        // at 0 as well.
        pos = 0;
        EXPECT_EQ(file->f_op->read(file, buf.data(), buf.size(), &pos), c.read);
        EXPECT_EQ(sys_pwrite(fd, buf.data(), buf.size(), 0), c.write);
        EXPECT_EQ(sys_pread(fd, buf.data(), buf.size(), 0), c.read);
        fput(file);
        EXPECT_EQ(sys_close(fd), 0);
    }
    // Two of the three modes allow writing, and each writes once through the method and once
    // through sys_pwrite. Refused writes must not reach the disk at all.
    EXPECT_EQ(memdisk_get_stats(md).writes, 4u) << "only the files open for writing wrote";
    unlink_node("/dev/sdc");
    memdisk_destroy(md);
}

TEST_F(blk_syscalls, open_returns_disk_open_error_and_enxio) {
    struct memdisk *md = make_memdisk(1 << 20);
    ASSERT_NE(md, nullptr);
    ASSERT_EQ(mknod_blk("/dev/sdx", memdisk_devt(md, 0)), 0);
    // This node's number has no disk behind it: making the node succeeds, and only opening it
    // fails.
    ASSERT_EQ(mknod_blk("/dev/sdnone", MKDEV(MEMDISK_MAJOR, 1000)), 0);
    memdisk_fail_open(md, -EROFS);
    EXPECT_EQ(sys_open("/dev/sdx", O_RDWR), -EROFS);
    memdisk_fail_open(md, 0);
    EXPECT_EQ(sys_open("/dev/sdnone", O_RDONLY), -ENXIO);
    // Neither open succeeded, so the disk must not see a release.
    EXPECT_EQ(memdisk_get_stats(md).releases, 0u);
    unlink_node("/dev/sdx");
    unlink_node("/dev/sdnone");
    memdisk_destroy(md);
}

TEST_F(blk_syscalls, ioctl_without_disk_ioctl_is_enotty) {
    blk_test_disk t(100);
    ASSERT_EQ(t.add(), 0);
    ASSERT_EQ(mknod_blk("/dev/testdisk", disk_devt(t.disk)), 0);
    int fd = sys_open("/dev/testdisk", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The memdisk node above answers this same command with its size, so -ENOTTY comes from the
    // disk and not from the number.
    EXPECT_EQ(sys_ioctl(fd, 0x80081272, 0), -ENOTTY);
    sys_close(fd);
    unlink_node("/dev/testdisk");
}
