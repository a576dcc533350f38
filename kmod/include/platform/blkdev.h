/* SPDX-License-Identifier: GPL-2.0 */
// Block devices, disks and request queues: the kernel's records, with the
// fields the driver uses where this kernel has them (views over what it has
// where not), and 6.6's open/close calling convention, which the glue maps
// onto this kernel's.
#pragma once

#include "platform/bio.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/types.h"

struct gendisk;
struct block_device;
struct super_block;
struct request_queue;
struct hd_geometry;

// The driver's open mode bits; the glue turns them into 6.1's FMODE_READ /
// FMODE_WRITE / FMODE_EXCL. Newer kernels have these very bits.
typedef unsigned int blk_mode_t;
#define BLK_OPEN_READ (1U << 0)
#define BLK_OPEN_WRITE (1U << 1)
#define BLK_OPEN_EXCL (1U << 2)
#if VSK_API_BLK_MODE
static_assert(BLK_OPEN_READ == KC_BLK_OPEN_READ && BLK_OPEN_WRITE == KC_BLK_OPEN_WRITE &&
                  BLK_OPEN_EXCL == KC_BLK_OPEN_EXCL,
              "open mode bits differ from the kernel's");
#endif

#define GENHD_FL_REMOVABLE KC_GENHD_FL_REMOVABLE
#define GENHD_FL_HIDDEN KC_GENHD_FL_HIDDEN
#define GENHD_FL_NO_PART KC_GENHD_FL_NO_PART
#define DISK_NAME_LEN KC_DISK_NAME_LEN
#define BLK_BOUNCE_NONE 0
#define NUMA_NO_NODE KC_NUMA_NO_NODE

// A disk's operations table with this kernel's method signatures. Only the
// listed methods are named; the others stay NULL in a table the driver builds.
#if VSK_API_BLK_MODE
typedef int (*vsk_bdev_open_fn)(struct gendisk *disk, blk_mode_t mode);
typedef void (*vsk_bdev_release_fn)(struct gendisk *disk);
typedef int (*vsk_bdev_ioctl_fn)(struct block_device *bdev, blk_mode_t mode, unsigned int cmd,
                                 unsigned long arg);
#else
typedef int (*vsk_bdev_open_fn)(struct block_device *bdev, fmode_t mode);
typedef void (*vsk_bdev_release_fn)(struct gendisk *disk, fmode_t mode);
typedef int (*vsk_bdev_ioctl_fn)(struct block_device *bdev, fmode_t mode, unsigned int cmd,
                                 unsigned long arg);
#endif
struct alignas(KALIGN_block_device_operations) block_device_operations {
    KL_FIRST(block_device_operations, submit_bio)
    void (*submit_bio)(struct bio *bio);
    KL_GAP(block_device_operations, submit_bio, poll_bio)
    int (*poll_bio)(struct bio *bio, void *iob, unsigned int flags);
    KL_GAP(block_device_operations, poll_bio, open)
    vsk_bdev_open_fn open;
    KL_GAP(block_device_operations, open, release)
    vsk_bdev_release_fn release;
    KL_GAP(block_device_operations, release, ioctl)
    vsk_bdev_ioctl_fn ioctl;
    KL_GAP(block_device_operations, ioctl, compat_ioctl)
    vsk_bdev_ioctl_fn compat_ioctl;
    KL_GAP(block_device_operations, compat_ioctl, getgeo)
    int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
    KL_GAP(block_device_operations, getgeo, owner)
    struct module *owner;
    KL_TAIL(block_device_operations, owner)
};
KL_RECORD(struct block_device_operations, block_device_operations);
KL_CHECK(struct block_device_operations, block_device_operations, submit_bio);
KL_CHECK(struct block_device_operations, block_device_operations, poll_bio);
KL_CHECK(struct block_device_operations, block_device_operations, open);
KL_CHECK(struct block_device_operations, block_device_operations, release);
KL_CHECK(struct block_device_operations, block_device_operations, ioctl);
KL_CHECK(struct block_device_operations, block_device_operations, compat_ioctl);
KL_CHECK(struct block_device_operations, block_device_operations, getgeo);
KL_CHECK(struct block_device_operations, block_device_operations, owner);

// The driver writes its own disks' open, release and ioctl methods with the
// 6.6 signatures: open(disk, mode), release(disk), ioctl with the
// BLK_OPEN_* mode. BDEV_METHOD(fn) puts fn into a table of this kernel: as
// it is where the signatures are the same, else as a method of 6.1's
// signature that calls fn with what it expects, the disk the opened device
// belongs to and the open mode in BLK_OPEN_* bits.
#if VSK_API_BLK_MODE
#define BDEV_METHOD(fn) (fn)
#else
static inline blk_mode_t vsk_blk_mode(fmode_t mode) {
    return ((mode & FMODE_READ) ? BLK_OPEN_READ : 0) | ((mode & FMODE_WRITE) ? BLK_OPEN_WRITE : 0) |
           ((mode & FMODE_EXCL) ? BLK_OPEN_EXCL : 0);
}
template <auto Method> struct vsk_bdev_method;
template <int (*Open)(struct gendisk *, blk_mode_t)> struct vsk_bdev_method<Open> {
    static int call(struct block_device *bdev, fmode_t mode);
};
template <void (*Release)(struct gendisk *)> struct vsk_bdev_method<Release> {
    static void call(struct gendisk *disk, fmode_t) { Release(disk); }
};
template <int (*Ioctl)(struct block_device *, blk_mode_t, unsigned int, unsigned long)>
struct vsk_bdev_method<Ioctl> {
    static int call(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg) {
        return Ioctl(bdev, vsk_blk_mode(mode), cmd, arg);
    }
};
#define BDEV_METHOD(fn) (&vsk_bdev_method<fn>::call)
#endif

// Callbacks of a device's holder, entered with bd_holder_lock held; each
// releases it. 6.1 has no holder operations: there the record exists for
// the driver's own use and is never handed to the kernel.
#if VSK_API_BLK_MODE
#define KL_DECL_blk_holder_ops_mark_dead                                                           \
    void (*mark_dead)(struct block_device * bdev, bool surprise);
#define KL_DECL_blk_holder_ops_sync void (*sync)(struct block_device * bdev);
struct alignas(KALIGN_blk_holder_ops) blk_holder_ops {
    KL_FIELDS_blk_holder_ops;
};
KL_RECORD(struct blk_holder_ops, blk_holder_ops);
KL_CHECKS_blk_holder_ops(struct blk_holder_ops);
#else
struct blk_holder_ops {
    void (*mark_dead)(struct block_device *bdev, bool surprise);
    void (*sync)(struct block_device *bdev);
};
#endif

// A queue's limits; only those the driver sets directly are listed.
struct alignas(KALIGN_queue_limits) queue_limits {
    KL_FIRST(queue_limits, max_hw_sectors)
    unsigned int max_hw_sectors;
    KL_GAP(queue_limits, max_hw_sectors, max_dev_sectors)
    unsigned int max_dev_sectors; // the device's own cap; 0 none
    KL_GAP(queue_limits, max_dev_sectors, max_sectors)
    unsigned int max_sectors;
    KL_GAP(queue_limits, max_sectors, max_segment_size)
    unsigned int max_segment_size;
    KL_TAIL(queue_limits, max_segment_size)
};
KL_RECORD(struct queue_limits, queue_limits);
KL_CHECK(struct queue_limits, queue_limits, max_hw_sectors);
KL_CHECK(struct queue_limits, queue_limits, max_dev_sectors);
KL_CHECK(struct queue_limits, queue_limits, max_sectors);
KL_CHECK(struct queue_limits, queue_limits, max_segment_size);

struct alignas(KALIGN_request_queue) request_queue {
    KL_FIRST(request_queue, queuedata)
    void *queuedata;
    KL_GAP(request_queue, queuedata, queue_flags)
    unsigned long queue_flags;
    KL_GAP(request_queue, queue_flags, disk)
    struct gendisk *disk;
    KL_GAP(request_queue, disk, limits)
    struct queue_limits limits;
    KL_TAIL(request_queue, limits)
};
KL_RECORD(struct request_queue, request_queue);
KL_CHECK(struct request_queue, request_queue, queuedata);
KL_CHECK(struct request_queue, request_queue, queue_flags);
KL_CHECK(struct request_queue, request_queue, disk);
KL_CHECK(struct request_queue, request_queue, limits);

// Views of block_device fields that this kernel does not have, each over
// what it has. They take no room and find their record from their own
// address.
//
// bd_has_submit_bio: 6.1 sends every request of a disk to its
// fops->submit_bio when the table has one, partitions included, so the mark
// reads as exactly that and setting it has nothing to change. From 6.10 it
// is a bit of __bd_flags, set and cleared atomically as the kernel does.
struct vsk_bd_has_submit_bio {
    operator bool() const;
    operator bool() const volatile { return *const_cast<const vsk_bd_has_submit_bio *>(this); }
#if VSK_API_BD_FLAGS
    void set(bool on) const;
    vsk_bd_has_submit_bio &operator=(bool on) {
        set(on);
        return *this;
    }
    void operator=(bool on) volatile {
        const_cast<const vsk_bd_has_submit_bio *>(this)->set(on);
    }
#else
    vsk_bd_has_submit_bio &operator=(bool) {
        return *this;
    }
    void operator=(bool) volatile {}
#endif
};
// bd_super: the mounted file system. 6.1 has the field (the layout names it
// bd_holder, as the driver knows the holder); from 6.6 the mounted file
// system is the holder, known by its holder operations.
struct vsk_bd_super {
    operator struct super_block *() const;
};
#if VSK_API_BD_FLAGS
// bd_partno: the low bits of __bd_flags.
struct vsk_bd_partno {
    operator u8() const;
};
#endif
#if !VSK_API_BLK_MODE
// bd_holder_ops: 6.1 has no holder operations. A device with a mounted
// file system reads as having a holder whose sync syncs that file system
// (vsk_mounted_fs_holder_ops); any other device as having none.
struct vsk_bd_holder_ops {
    operator const struct blk_holder_ops *() const;
    const struct blk_holder_ops *operator->() const;
};
// bd_holder_lock: guards a holder and its operations while they are used.
// Here the holder is the mounted file system, whose sync 6.1 guards itself
// (fsync_bdev holds the super block's s_umount), so the lock has nothing
// to guard.
struct vsk_bd_holder_lock {};
static inline void mutex_lock(struct vsk_bd_holder_lock *) {}
static inline void mutex_unlock(struct vsk_bd_holder_lock *) {}
#endif

// The fields the driver uses, laid out in this kernel's order from the
// generated field list (kmod/layout.h); the views follow.
#define KL_DECL_block_device_bd_start_sect sector_t bd_start_sect; // first sector on the disk
#define KL_DECL_block_device_bd_nr_sectors sector_t bd_nr_sectors;
#define KL_DECL_block_device_bd_dev dev_t bd_dev;
#define KL_DECL_block_device_bd_disk struct gendisk *bd_disk;
#define KL_DECL_block_device_bd_queue struct request_queue *bd_queue;
#define KL_DECL_block_device_bd_fsfreeze_mutex struct mutex bd_fsfreeze_mutex;
#define KL_DECL_block_device_bd_holder void *bd_holder;
#define KL_DECL_block_device_bd_holder_ops const struct blk_holder_ops *bd_holder_ops;
#define KL_DECL_block_device_bd_holder_lock struct mutex bd_holder_lock;
#define KL_DECL_block_device___bd_flags atomic_t __bd_flags; // partition number + flags
#define KL_DECL_block_device_bd_partno u8 bd_partno;
struct alignas(KALIGN_block_device) block_device {
    KL_FIELDS_block_device;
    [[no_unique_address]] struct vsk_bd_has_submit_bio bd_has_submit_bio;
    [[no_unique_address]] struct vsk_bd_super bd_super;
#if VSK_API_BD_FLAGS
    [[no_unique_address]] struct vsk_bd_partno bd_partno;
#endif
#if !VSK_API_BLK_MODE
    [[no_unique_address]] struct vsk_bd_holder_ops bd_holder_ops;
    [[no_unique_address]] struct vsk_bd_holder_lock bd_holder_lock;
#endif
};
KL_RECORD(struct block_device, block_device);
KL_CHECKS_block_device(struct block_device);

struct alignas(KALIGN_gendisk) gendisk {
    KL_FIRST(gendisk, major)
    int major;
    KL_GAP(gendisk, major, first_minor)
    int first_minor;
    KL_GAP(gendisk, first_minor, minors)
    int minors;
    KL_GAP(gendisk, minors, disk_name)
    char disk_name[DISK_NAME_LEN];
    KL_GAP(gendisk, disk_name, part0)
    struct block_device *part0;
    KL_GAP(gendisk, part0, fops)
    const struct block_device_operations *fops;
    KL_GAP(gendisk, fops, queue)
    struct request_queue *queue;
    KL_GAP(gendisk, queue, private_data)
    void *private_data;
    KL_GAP(gendisk, private_data, flags)
    int flags; // GENHD_FL_*
    KL_TAIL(gendisk, flags)
};
KL_RECORD(struct gendisk, gendisk);
KL_CHECK(struct gendisk, gendisk, major);
KL_CHECK(struct gendisk, gendisk, first_minor);
KL_CHECK(struct gendisk, gendisk, minors);
KL_CHECK(struct gendisk, gendisk, disk_name);
KL_CHECK(struct gendisk, gendisk, part0);
KL_CHECK(struct gendisk, gendisk, fops);
KL_CHECK(struct gendisk, gendisk, queue);
KL_CHECK(struct gendisk, gendisk, private_data);
KL_CHECK(struct gendisk, gendisk, flags);

#if !VSK_API_BLK_MODE
template <int (*Open)(struct gendisk *, blk_mode_t)>
int vsk_bdev_method<Open>::call(struct block_device *bdev, fmode_t mode) {
    return Open(bdev->bd_disk, vsk_blk_mode(mode));
}
#endif

// The record a view belongs to.
#define VSK_BDEV_OF(view, field)                                                                   \
    ((struct block_device *)((const char *)(view) - __builtin_offsetof(block_device, field)))

#if VSK_API_BD_FLAGS
inline vsk_bd_has_submit_bio::operator bool() const {
    return __atomic_load_n(&VSK_BDEV_OF(this, bd_has_submit_bio)->__bd_flags.counter,
                           __ATOMIC_RELAXED) &
           KC_BD_HAS_SUBMIT_BIO;
}
inline void vsk_bd_has_submit_bio::set(bool on) const {
    int *flags = &VSK_BDEV_OF(this, bd_has_submit_bio)->__bd_flags.counter;

    if (on)
        __atomic_fetch_or(flags, KC_BD_HAS_SUBMIT_BIO, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(flags, ~KC_BD_HAS_SUBMIT_BIO, __ATOMIC_SEQ_CST);
}
inline vsk_bd_partno::operator u8() const {
    int flags =
        __atomic_load_n(&VSK_BDEV_OF(this, bd_partno)->__bd_flags.counter, __ATOMIC_RELAXED);
    return (u8)(flags & KC_BD_PARTNO);
}
#else
inline vsk_bd_has_submit_bio::operator bool() const {
    const struct block_device *bdev = VSK_BDEV_OF(this, bd_has_submit_bio);
    return bdev->bd_disk && bdev->bd_disk->fops && bdev->bd_disk->fops->submit_bio;
}
#endif

#if VSK_API_FS_HOLDER
inline vsk_bd_super::operator struct super_block *() const {
    return kg_bdev_mounted_sb(VSK_BDEV_OF(this, bd_super));
}
#else
inline vsk_bd_super::operator struct super_block *() const {
    return (struct super_block *)VSK_BDEV_OF(this, bd_super)->bd_holder;
}
#endif

#if !VSK_API_BLK_MODE
// The holder operations of a mounted file system: its sync is 6.1's
// fsync_bdev, which syncs the file system mounted on the device.
extern const struct blk_holder_ops vsk_mounted_fs_holder_ops;

inline vsk_bd_holder_ops::operator const struct blk_holder_ops *() const {
    return VSK_BDEV_OF(this, bd_holder_ops)->bd_holder ? &vsk_mounted_fs_holder_ops : nullptr;
}
inline const struct blk_holder_ops *vsk_bd_holder_ops::operator->() const {
    return *this;
}
#endif

#include "platform/include/platform/blkdev_helpers.h"

static inline int register_blkdev(unsigned int major, const char *name) {
    return kg_register_blkdev(major, name);
}
static inline void unregister_blkdev(unsigned int major, const char *name) {
    kg_unregister_blkdev(major, name);
}
static inline struct gendisk *blk_alloc_disk(int node) {
    return kg_blk_alloc_disk(node);
}
// The driver freezes a disk's queue only around giving a bio-based disk its
// own table back, whose routine a submitter that chose the old table finds
// after the thaw. A multi-queue disk's table is never given back (its
// routine is, and the table rests), and the interception gives back the
// queue entry of a multi-queue disk while it runs, so no freeze waits for a
// request inside it.
static inline void blk_mq_freeze_queue(struct request_queue *q) {
    kg_blk_mq_freeze_queue(q);
}
static inline void blk_mq_unfreeze_queue(struct request_queue *q) {
    kg_blk_mq_unfreeze_queue(q);
}
static inline void blk_queue_exit(struct request_queue *q) {
    kg_blk_queue_exit(q);
}
static inline struct bio *bio_split_to_limits(struct bio *bio) {
    return kg_bio_split_to_limits(bio);
}
static inline void blk_queue_reenter(struct request_queue *q) {
    kg_blk_queue_reenter(q);
}
static inline int add_disk(struct gendisk *disk) {
    return kg_add_disk(disk);
}
static inline int device_add_disk(void *parent, struct gendisk *disk, const void *groups) {
    (void)parent;
    (void)groups;
    return kg_add_disk(disk);
}
static inline void del_gendisk(struct gendisk *disk) {
    kg_del_gendisk(disk);
}
static inline bool disk_live(struct gendisk *disk) {
    return kg_disk_live(disk) != 0;
}
static inline void put_disk(struct gendisk *disk) {
    kg_put_disk(disk);
}
static inline void set_capacity(struct gendisk *disk, sector_t sectors) {
    kg_set_capacity(disk, sectors);
}

static inline void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size) {
    kg_blk_queue_max_segment_size(q, max_size);
}
static inline void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_sectors) {
    kg_blk_queue_max_hw_sectors(q, max_sectors);
}
static inline void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments) {
    kg_blk_queue_max_segments(q, max_segments);
}
static inline void blk_queue_logical_block_size(struct request_queue *q, unsigned int size) {
    kg_blk_queue_logical_block_size(q, size);
}
static inline void blk_queue_physical_block_size(struct request_queue *q, unsigned int size) {
    kg_blk_queue_physical_block_size(q, size);
}
static inline void blk_queue_io_min(struct request_queue *q, unsigned int min) {
    kg_blk_queue_io_min(q, min);
}
static inline void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask) {
    kg_blk_queue_virt_boundary(q, mask);
}
static inline void blk_queue_dma_alignment(struct request_queue *q, int mask) {
    kg_blk_queue_dma_alignment(q, mask);
}
// Bouncing is gone from these kernels: nothing to set.
static inline void blk_queue_bounce_limit(struct request_queue *q, int limit) {
    (void)q;
    (void)limit;
}
static inline void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask) {
    kg_blk_queue_segment_boundary(q, mask);
}
static inline void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max) {
    kg_blk_queue_max_discard_sectors(q, max);
}
static inline void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max) {
    kg_blk_queue_max_write_zeroes_sectors(q, max);
}
static inline void blk_queue_max_integrity_segments(struct request_queue *q, unsigned int segs) {
    kg_blk_queue_max_integrity_segments(q, segs);
}

// Opens a device by number; ERR_PTR on failure. A non-NULL holder makes the
// open exclusive. This kernel has no holder operations, so hops is not used.
static inline struct block_device *blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void *holder,
                                                     const struct blk_holder_ops *hops) {
    (void)hops;
    return kg_blkdev_get_by_dev(dev, mode, holder);
}
static inline void blkdev_put(struct block_device *bdev, void *holder) {
    kg_blkdev_put(bdev, holder);
}
static inline int freeze_bdev(struct block_device *bdev) {
    return kg_freeze_bdev(bdev);
}
static inline int thaw_bdev(struct block_device *bdev) {
    return kg_thaw_bdev(bdev);
}
static inline int sync_blockdev(struct block_device *bdev) {
    return kg_sync_blockdev(bdev);
}
static inline bool bdev_is_zoned(struct block_device *bdev) {
    return kg_bdev_is_zoned(bdev) != 0;
}
static inline void disk_for_each_part(struct gendisk *disk, void (*fn)(struct block_device *)) {
    kg_disk_for_each_part(disk, fn);
}
