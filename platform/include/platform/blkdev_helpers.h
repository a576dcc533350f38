/* SPDX-License-Identifier: GPL-2.0 */
// Block-device accessors that use nothing but the fields of struct
// block_device and struct gendisk (the kernel's names). Included by
// platform/blkdev.h once both records are complete; the kernel-module
// build's blkdev.h includes it too.
#pragma once

static inline sector_t bdev_nr_sectors(struct block_device *bdev) {
    return bdev->bd_nr_sectors;
}
static inline sector_t get_capacity(struct gendisk *disk) {
    return disk->part0->bd_nr_sectors;
}
static inline struct request_queue *bdev_get_queue(struct block_device *bdev) {
    return bdev->bd_queue;
}
static inline bool bdev_is_partition(struct block_device *bdev) {
    return bdev->bd_partno != 0;
}
static inline dev_t disk_devt(struct gendisk *disk) {
    return disk->part0->bd_dev;
}
