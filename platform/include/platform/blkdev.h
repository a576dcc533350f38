/* SPDX-License-Identifier: GPL-2.0 */
// Block devices, disks, partitions and request queues.
#pragma once

#include "platform/bio.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/types.h"

struct gendisk;
struct block_device;
struct super_block;
struct request_queue;

typedef unsigned int blk_mode_t;
#define BLK_OPEN_READ (1U << 0)
#define BLK_OPEN_WRITE (1U << 1)
#define BLK_OPEN_EXCL (1U << 2)

#define GENHD_FL_REMOVABLE (1 << 0)
#define GENHD_FL_HIDDEN (1 << 1)
#define GENHD_FL_NO_PART (1 << 2)
#define DISK_NAME_LEN 32
#define BLK_BOUNCE_NONE 0

struct hd_geometry;

// The operations table of a disk. Its layout (18 pointer slots, 144 bytes) is
// that of the kernel the driver is built for: the driver copies it whole.
struct block_device_operations {
    void (*submit_bio)(struct bio *bio);
    int (*poll_bio)(struct bio *bio, void *iob, unsigned int flags);
    int (*open)(struct gendisk *disk, blk_mode_t mode);
    void (*release)(struct gendisk *disk);
    int (*ioctl)(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg);
    int (*compat_ioctl)(struct block_device *bdev, blk_mode_t mode, unsigned int cmd,
                        unsigned long arg);
    unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
    void (*unlock_native_capacity)(struct gendisk *disk);
    int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
    int (*set_read_only)(struct block_device *bdev, bool ro);
    void (*free_disk)(struct gendisk *disk);
    void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long offset);
    int (*report_zones)(struct gendisk *disk, sector_t sector, unsigned int nr_zones, void *cb,
                        void *data);
    char *(*devnode)(struct gendisk *disk, umode_t *mode);
    int (*alternative_gpt_sector)(struct gendisk *disk, sector_t *sector);
    int (*get_unique_id)(struct gendisk *disk, u8 id[16], int type);
    struct module *owner;
    const void *pr_ops;
};
static_assert(sizeof(struct block_device_operations) == 144);

// A driver's method as it goes into an operations table it builds. Here the
// methods have the table's signatures and go in as they are; for a kernel
// whose table has other signatures, that build's header puts an adapter of
// the kernel's signature in their place.
#define BDEV_METHOD(fn) (fn)

// Callbacks of a device's holder (a mounted file system). Each is entered
// with the device's bd_holder_lock held and releases it.
struct blk_holder_ops {
    void (*mark_dead)(struct block_device *bdev, bool surprise);
    void (*sync)(struct block_device *bdev);
};

struct queue_limits {
    unsigned int max_segment_size;
    unsigned int max_hw_sectors;
    unsigned int max_dev_sectors; // the device's own cap; 0 none
    unsigned int max_sectors;
    unsigned short max_segments;
    unsigned short max_integrity_segments;
    unsigned int logical_block_size;
    unsigned int physical_block_size;
    unsigned int io_min;
    unsigned long virt_boundary_mask;
    unsigned long seg_boundary_mask;
    unsigned int dma_alignment;
    int bounce;
    unsigned int max_discard_sectors;      // 0: discards fail with BLK_STS_NOTSUPP
    unsigned int max_secure_erase_sectors; // 0: secure erases fail with BLK_STS_NOTSUPP
    unsigned int max_write_zeroes_sectors; // 0: write-zeroes fail with BLK_STS_NOTSUPP
    bool zoned;                            // a zoned device: writes go to its zones in order
};

struct blkcg_gq; // IO control group of a queue; reference counted

struct blk_queue_model; // model-private state of a queue: dispatch handler, usage count

struct request_queue {
    struct queue_limits limits;
    struct gendisk *disk;
    struct blkcg_gq *root_blkg;
    void *queuedata;
    struct blk_queue_model *q_model;
};

struct block_device {
    sector_t bd_start_sect; // first sector on the disk (0 for the whole disk)
    sector_t bd_nr_sectors;
    struct gendisk *bd_disk;
    struct request_queue *bd_queue;
    dev_t bd_dev;
    u8 bd_partno;
    bool bd_read_only;
    bool bd_has_submit_bio; // dispatch to bd_disk->fops->submit_bio
    atomic_t bd_openers;
    void *bd_holder;
    const struct blk_holder_ops *bd_holder_ops;
    struct mutex bd_holder_lock;
    struct mutex bd_fsfreeze_mutex;
    int bd_fsfreeze_count;
    struct super_block *bd_fsfreeze_sb;
    struct super_block *bd_super; // mounted file system, if any
    int bd_holders;               // exclusive opens by bd_holder; guarded by the registry lock
};

struct gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[DISK_NAME_LEN];
    unsigned short flags; // GENHD_FL_*
    const struct block_device_operations *fops;
    struct request_queue *queue;
    void *private_data;
    struct block_device *part0;
    // Held around every call of fops->open and fops->release; del_gendisk
    // takes it after marking the disk dead, so no open runs past the deletion.
    struct mutex open_mutex;
};

#include "platform/blkdev_helpers.h"

int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
struct gendisk *blk_alloc_disk(int node);
int device_add_disk(void *parent, struct gendisk *disk, const void *groups);
static inline int add_disk(struct gendisk *disk) {
    return device_add_disk(nullptr, disk, nullptr);
}
void del_gendisk(struct gendisk *disk);
// False once del_gendisk has begun: the disk is going and takes no new IO.
// Does not sleep.
bool disk_live(struct gendisk *disk);
void put_disk(struct gendisk *disk);
void set_capacity(struct gendisk *disk, sector_t sectors);
#define NUMA_NO_NODE (-1)

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_integrity_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_bounce_limit(struct request_queue *q, int limit);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max);
void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max);
void blk_queue_max_secure_erase_sectors(struct request_queue *q, unsigned int max);
// A queue without a write cache (the default) has its bios' REQ_PREFLUSH and
// REQ_FUA cleared by submit_bio_noacct, which completes an empty flush at once.
void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua);
bool bdev_write_cache(struct block_device *bdev);

// Cuts bio to the limits of its device's queue: when it is too big, the front
// that fits is returned, chained to the rest, which goes to submit_bio_noacct
// (inside a submit routine: on the task's pending list). The bio itself when
// it fits. May sleep (GFP_NOIO from the disk's split set).
struct bio *bio_split_to_limits(struct bio *bio);

// True for a zoned device (its writes go to each zone in order).
static inline bool bdev_is_zoned(struct block_device *bdev) {
    return bdev->bd_queue->limits.zoned;
}

// Calls fn for every block device of the disk's partition table, the whole
// disk first, with the disk's open_mutex held: no partition is added or
// deleted meanwhile, and one added later is created from the whole disk as
// it is then (its bd_has_submit_bio copied). fn must not open or close a
// device of the disk. May sleep.
void disk_for_each_part(struct gendisk *disk, void (*fn)(struct block_device *));

// Opens a device by number, calling its disk's fops->open; ERR_PTR on failure.
struct block_device *blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void *holder,
                                       const struct blk_holder_ops *hops);
void blkdev_put(struct block_device *bdev, void *holder);

// Waits until no submission of the queue is under way and holds new ones off
// until the matching unfreeze. May sleep; not from inside a submit routine.
void blk_mq_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);

// The queue usage count that the submit path holds while it calls a disk's
// fops->submit_bio. A routine that hands its bio on to the multi-queue path,
// which enters the queue itself, gives the count back first with
// blk_queue_exit, so that a freeze waiting for the count does not wait for
// that second entry, which waits for the thaw; it enters again with
// blk_queue_reenter before it returns, waiting for a thaw as every entry
// does (a count taken on a frozen queue would be held across its thaw), or
// at once when the disk is going away. Only from inside a submit routine,
// for its own disk's queue. blk_queue_exit does not sleep; blk_queue_reenter
// may.
void blk_queue_exit(struct request_queue *q);
void blk_queue_reenter(struct request_queue *q);

int freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev);
int sync_blockdev(struct block_device *bdev);

// The multi-queue submit path and the task IO-priority lookup; the kernel does
// not export them, so the driver is handed their addresses.
void blk_mq_submit_bio(struct bio *bio);
struct task_struct;
int __get_task_ioprio(struct task_struct *p);
