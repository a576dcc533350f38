/* SPDX-License-Identifier: GPL-2.0 */
// Model control: memdisk, the model's disk driver. A memdisk is RAM-backed
// (sparse: memory only for the 4 KiB pages written) or backed by a host file,
// with any number of partitions. It is served by the multi-queue path (its
// operations table has no submit_bio), or, as the bio-based variant, by a
// submit_bio of its own. Either way requests complete asynchronously in
// interrupt context on the disk's irq worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/blkdev.h"

#define MEMDISK_MAJOR 8   // like sd
#define MEMDISK_MINORS 16 // minors per disk: the whole disk and 15 partitions
#define MEMDISK_MAX_DISKS 64

struct memdisk;

struct memdisk_partition {
    sector_t start;      // first sector on the disk
    sector_t nr_sectors; // length in sectors
};

struct memdisk_options {
    const char *name = "sda";                  // disk_name
    uint64_t size_bytes = 0;                   // rounded down to whole sectors
    std::vector<memdisk_partition> partitions; // numbered 1, 2, ... in this order
    bool bio_based = false;             // own fops->submit_bio instead of the multi-queue path
    const char *backing_path = nullptr; // host file to keep the data in; nullptr: RAM
    int irq_threads = 0;                // completion threads; 0: one per host CPU, bound to it
    // Queue limits and features, as a disk with a volatile cache and discard.
    unsigned int max_hw_sectors = 2048;
    unsigned short max_segments = 128;
    bool write_cache = true; // false: flushes end in the block layer
    bool discard = true;     // false: discards and write-zeroes fail with BLK_STS_NOTSUPP
    bool zoned = false;      // reported as a zoned device (its zones are not modelled)
    bool ext_devt = false;   // one minor, as an NVMe disk: its partitions get extended numbers
};

// Creates and adds the disk (major MEMDISK_MAJOR, first_minor 16 * its index).
// nullptr on failure. May sleep.
struct memdisk *memdisk_create(const struct memdisk_options &opts);
// Deletes the disk (waiting for submissions in progress and completions
// queued) and frees it. May sleep.
void memdisk_destroy(struct memdisk *md);
// The disk goes as a hot-unplugged one does (del_gendisk): new IO fails, opens
// fail, what holds it keeps its handles. memdisk_destroy frees it later.
void memdisk_unplug(struct memdisk *md);

struct gendisk *memdisk_disk(struct memdisk *md);
// The whole disk (partno 0) or a partition; nullptr when there is none.
struct block_device *memdisk_bdev(struct memdisk *md, int partno);
dev_t memdisk_devt(struct memdisk *md, int partno);

// Direct access to the contents at a byte offset of the whole disk, outside
// the block layer. Ranges past the end are clipped; the bytes done.
size_t memdisk_read(struct memdisk *md, uint64_t offset, void *buf, size_t len);
size_t memdisk_write(struct memdisk *md, uint64_t offset, const void *buf, size_t len);
// RAM pages holding written data.
size_t memdisk_pages(struct memdisk *md);

// Injected failures. dir: 0 read, 1 write. A request overlapping a failing
// range, or one of the next `count` requests of that direction, completes
// with BLK_STS_IOERR and transfers nothing.
void memdisk_fail_range(struct memdisk *md, int dir, sector_t start, sector_t nr_sectors);
void memdisk_fail_next(struct memdisk *md, int dir, int count);
void memdisk_fail_clear(struct memdisk *md);
// The next opens fail with err (0: they succeed again).
void memdisk_fail_open(struct memdisk *md, int err);

struct memdisk_stats {
    uint64_t reads, writes, others; // requests handed to the disk
    uint64_t errors;                // requests completed with an error
    uint64_t opens, releases;       // calls of fops->open / fops->release
};
struct memdisk_stats memdisk_get_stats(struct memdisk *md);

// Waits until every request handed to the disk so far has completed.
void memdisk_drain(struct memdisk *md);
