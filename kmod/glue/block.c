// SPDX-License-Identifier: GPL-2.0
// The block layer: bios, bio sets, disks, queue limits, and opening,
// freezing and syncing block devices.
//
// The C++ side uses the open/close convention of 6.6: BLK_OPEN_* mode bits,
// a holder that makes an open exclusive, and a close that names the holder
// instead of the mode. 6.1 takes FMODE_* bits with FMODE_EXCL for exclusive
// opens, and the same bits again at close; 6.12 opens a struct file.
#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/blk-cgroup.h>
#include <linux/blk-integrity.h>
#include <linux/bvec.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/percpu-refcount.h>
#include <linux/slab.h>
#include <linux/wait.h>

#include "glue.h"

// The C++ side's open mode bits (platform/blkdev.h).
#define VSK_OPEN_READ (1U << 0)
#define VSK_OPEN_WRITE (1U << 1)

int kg_blk_status_to_errno(unsigned char status) {
    return blk_status_to_errno((__force blk_status_t)status);
}

unsigned char kg_errno_to_blk_status(int error) {
    return (__force unsigned char)errno_to_blk_status(error);
}

struct bio_set *kg_fs_bio_set(void) {
    return &fs_bio_set;
}

int kg_bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags) {
    return bioset_init(bs, pool_size, front_pad, flags);
}

void kg_bioset_exit(struct bio_set *bs) {
    bioset_exit(bs);
}

struct bio *kg_bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, unsigned int opf,
                                unsigned int gfp, struct bio_set *bs) {
    return bio_alloc_bioset(bdev, nr_vecs, (__force blk_opf_t)opf, gfp, bs);
}

void kg_bio_get(struct bio *bio) {
    bio_get(bio);
}

void kg_bio_put(struct bio *bio) {
    bio_put(bio);
}

int kg_bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off) {
    return bio_add_page(bio, page, len, off);
}

void kg_bio_set_dev(struct bio *bio, struct block_device *bdev) {
    bio_set_dev(bio, bdev);
}

// A copy read serves every writer, so it is charged to the root group.
void kg_bio_associate_blkg_root(struct bio *bio) {
#ifdef CONFIG_BLK_CGROUP
    bio_associate_blkg_from_css(bio, blkcg_root_css);
#endif
}

void kg_bio_uninit(struct bio *bio) {
    bio_uninit(bio);
}

void kg_bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table,
                 unsigned short max_vecs, unsigned int opf) {
    bio_init(bio, bdev, table, max_vecs, (__force blk_opf_t)opf);
}

void kg_bio_endio(struct bio *bio) {
    bio_endio(bio);
}

struct bio *kg_bio_split(struct bio *bio, int sectors, unsigned int gfp, struct bio_set *bs) {
    return bio_split(bio, sectors, gfp, bs);
}

void kg_bio_chain(struct bio *bio, struct bio *parent) {
    bio_chain(bio, parent);
}

void kg_bio_advance(struct bio *bio, unsigned int bytes) {
    bio_advance(bio, bytes);
}

void kg_submit_bio(struct bio *bio) {
    submit_bio(bio);
}

void kg_submit_bio_noacct(struct bio *bio) {
    submit_bio_noacct(bio);
}

int kg_submit_bio_wait(struct bio *bio) {
    return submit_bio_wait(bio);
}

// blk_queue_enter and blk_queue_exit are not exported. The count is the
// queue's q_usage_counter, which __submit_bio took with bio_queue_enter and
// puts with blk_queue_exit after the routine returns.
void kg_blk_queue_exit(struct request_queue *q) {
    percpu_ref_put(&q->q_usage_counter);
}

struct bio *kg_bio_split_to_limits(struct bio *bio) {
    return bio_split_to_limits(bio);
}

// As bio_queue_enter: a live reference, or a wait for the freeze to end. A
// plain percpu_ref_get on a frozen queue would be held while the freezer
// resurrects the counter, which warns and expects it at zero. A dead disk's
// queue never thaws; its drain is only waiting for the count to fall, which
// __submit_bio's put does.
void kg_blk_queue_reenter(struct request_queue *q) {
    while (!percpu_ref_tryget_live(&q->q_usage_counter)) {
        if (test_bit(GD_DEAD, &q->disk->state)) {
            percpu_ref_get(&q->q_usage_counter);
            return;
        }
        smp_rmb(); // pairs with blk_freeze_queue_start, as in bio_queue_enter
        wait_event(q->mq_freeze_wq,
                   !READ_ONCE(q->mq_freeze_depth) || test_bit(GD_DEAD, &q->disk->state));
    }
}

void kg_blk_mq_freeze_queue(struct request_queue *q) {
    blk_mq_freeze_queue(q);
}

void kg_blk_mq_unfreeze_queue(struct request_queue *q) {
    blk_mq_unfreeze_queue(q);
}

void kg_bvec_iter_bvec(const struct bio_vec *bvecs, const struct bvec_iter *iter,
                       struct bio_vec *out) {
    *out = bvec_iter_bvec(bvecs, *iter);
}

void kg_bvec_iter_advance(const struct bio_vec *bvecs, struct bvec_iter *iter, unsigned int bytes) {
    bvec_iter_advance(bvecs, iter, bytes);
}

int kg_register_blkdev(unsigned int major, const char *name) {
    return register_blkdev(major, name);
}

void kg_unregister_blkdev(unsigned int major, const char *name) {
    unregister_blkdev(major, name);
}

// blk_alloc_disk makes a lock class at its call site, so it is called here.
// Newer kernels take the limits at allocation and return an ERR_PTR; the
// driver sets its limits afterwards through the setters below and expects
// NULL on failure.
struct gendisk *kg_blk_alloc_disk(int node) {
#if VSK_API_BDEV_FILE
    struct gendisk *disk = blk_alloc_disk(NULL, node);

    return IS_ERR(disk) ? NULL : disk;
#else
    return blk_alloc_disk(node);
#endif
}

int kg_add_disk(struct gendisk *disk) {
    return add_disk(disk);
}

void kg_del_gendisk(struct gendisk *disk) {
    del_gendisk(disk);
}

int kg_disk_live(struct gendisk *disk) {
    return disk_live(disk);
}

void kg_put_disk(struct gendisk *disk) {
    put_disk(disk);
}

void kg_set_capacity(struct gendisk *disk, unsigned long long sectors) {
    set_capacity(disk, sectors);
}

#if VSK_API_BDEV_FILE
// Each setter is one update of the queue's limits, under the queue's own
// limits lock and validated as a whole, as the kernel's own setters did
// before they were removed (a virt boundary lifts the segment size cap).
// Setting a limit to a value the kernel refuses is the caller's bug, and the
// kernel warns about it.
#define VSK_LIMIT_SETTER(name, type, ...)                                                          \
    void kg_blk_queue_##name(struct request_queue *q, type value) {                                \
        struct queue_limits lim = queue_limits_start_update(q);                                    \
        __VA_ARGS__;                                                                               \
        queue_limits_commit_update(q, &lim);                                                       \
    }
VSK_LIMIT_SETTER(max_segment_size, unsigned int, lim.max_segment_size = value)
VSK_LIMIT_SETTER(max_hw_sectors, unsigned int, lim.max_hw_sectors = value)
VSK_LIMIT_SETTER(max_segments, unsigned short, lim.max_segments = value)
VSK_LIMIT_SETTER(logical_block_size, unsigned int, lim.logical_block_size = value)
VSK_LIMIT_SETTER(physical_block_size, unsigned int, lim.physical_block_size = value)
VSK_LIMIT_SETTER(io_min, unsigned int, lim.io_min = value)
VSK_LIMIT_SETTER(virt_boundary, unsigned long, lim.virt_boundary_mask = value;
                 if (value) lim.max_segment_size = UINT_MAX)
VSK_LIMIT_SETTER(dma_alignment, int, lim.dma_alignment = value)
VSK_LIMIT_SETTER(segment_boundary, unsigned long, lim.seg_boundary_mask = value)
VSK_LIMIT_SETTER(max_discard_sectors, unsigned int, lim.max_hw_discard_sectors = value;
                 lim.max_discard_sectors = value)
VSK_LIMIT_SETTER(max_write_zeroes_sectors, unsigned int, lim.max_write_zeroes_sectors = value)
VSK_LIMIT_SETTER(max_integrity_segments, unsigned int, lim.max_integrity_segments = value)
#else
void kg_blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size) {
    blk_queue_max_segment_size(q, max_size);
}

void kg_blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_sectors) {
    blk_queue_max_hw_sectors(q, max_sectors);
}

void kg_blk_queue_max_segments(struct request_queue *q, unsigned short max_segments) {
    blk_queue_max_segments(q, max_segments);
}

void kg_blk_queue_logical_block_size(struct request_queue *q, unsigned int size) {
    blk_queue_logical_block_size(q, size);
}

void kg_blk_queue_physical_block_size(struct request_queue *q, unsigned int size) {
    blk_queue_physical_block_size(q, size);
}

void kg_blk_queue_io_min(struct request_queue *q, unsigned int min) {
    blk_queue_io_min(q, min);
}

void kg_blk_queue_virt_boundary(struct request_queue *q, unsigned long mask) {
    blk_queue_virt_boundary(q, mask);
}

void kg_blk_queue_dma_alignment(struct request_queue *q, int mask) {
    blk_queue_dma_alignment(q, mask);
}

void kg_blk_queue_segment_boundary(struct request_queue *q, unsigned long mask) {
    blk_queue_segment_boundary(q, mask);
}

void kg_blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max) {
    blk_queue_max_discard_sectors(q, max);
}

void kg_blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max) {
    blk_queue_max_write_zeroes_sectors(q, max);
}

// Without integrity support the limit does not exist and there is nothing to set.
void kg_blk_queue_max_integrity_segments(struct request_queue *q, unsigned int segs) {
    blk_queue_max_integrity_segments(q, segs);
}
#endif

#if VSK_API_BDEV_FILE
// Opens are files here. The driver's close names the device, so each open's
// file is kept on a list until its close. Several opens of one device with
// one holder are alike: any of their files serves the close.
struct vsk_bdev_open {
    struct list_head link;
    struct block_device *bdev;
    void *holder;
    struct file *file;
};
static LIST_HEAD(vsk_bdev_opens);
static DEFINE_MUTEX(vsk_bdev_opens_lock);

struct block_device *kg_blkdev_get_by_dev(unsigned int dev, unsigned int mode, void *holder) {
    blk_mode_t bmode = 0;
    struct vsk_bdev_open *open;
    struct file *file;

    if (mode & VSK_OPEN_READ)
        bmode |= BLK_OPEN_READ;
    if (mode & VSK_OPEN_WRITE)
        bmode |= BLK_OPEN_WRITE;
    open = kmalloc(sizeof(*open), GFP_KERNEL);
    if (!open)
        return ERR_PTR(-ENOMEM);
    file = bdev_file_open_by_dev(dev, bmode, holder, NULL);
    if (IS_ERR(file)) {
        kfree(open);
        return ERR_CAST(file);
    }
    open->bdev = file_bdev(file);
    open->holder = holder;
    open->file = file;
    mutex_lock(&vsk_bdev_opens_lock);
    list_add(&open->link, &vsk_bdev_opens);
    mutex_unlock(&vsk_bdev_opens_lock);
    return open->bdev;
}

// The close is done when this returns, as blkdev_put's was: bdev_fput
// (like fput) leaves the file's final release to the task's return to user
// space, and the driver counts a device's users right after closing it
// (the stop) or unloads once its opens are closed. __fput_sync releases the
// file here; the driver never closes with the device's open_mutex held.
void kg_blkdev_put(struct block_device *bdev, void *holder) {
    struct vsk_bdev_open *open, *found = NULL;

    mutex_lock(&vsk_bdev_opens_lock);
    list_for_each_entry(open, &vsk_bdev_opens, link) {
        if (open->bdev == bdev && open->holder == holder) {
            list_del(&open->link);
            found = open;
            break;
        }
    }
    mutex_unlock(&vsk_bdev_opens_lock);
    if (WARN_ON_ONCE(!found))
        return;
    __fput_sync(found->file);
    kfree(found);
}
#else
static fmode_t vsk_fmode(unsigned int mode, void *holder) {
    fmode_t fmode = 0;

    if (mode & VSK_OPEN_READ)
        fmode |= FMODE_READ;
    if (mode & VSK_OPEN_WRITE)
        fmode |= FMODE_WRITE;
    if (holder)
        fmode |= FMODE_EXCL;
    return fmode;
}

struct block_device *kg_blkdev_get_by_dev(unsigned int dev, unsigned int mode, void *holder) {
    return blkdev_get_by_dev(dev, vsk_fmode(mode, holder), holder);
}

// The close names only the holder. Of the mode bits, this kernel's close
// acts on FMODE_EXCL (the holder's claim) and hands the rest to the disk's
// release method; the driver opens for reading, so that is what is passed.
void kg_blkdev_put(struct block_device *bdev, void *holder) {
    blkdev_put(bdev, vsk_fmode(VSK_OPEN_READ, holder));
}
#endif

#if VSK_API_BDEV_FREEZE
int kg_freeze_bdev(struct block_device *bdev) {
    return bdev_freeze(bdev);
}

int kg_thaw_bdev(struct block_device *bdev) {
    return bdev_thaw(bdev);
}
#else
int kg_freeze_bdev(struct block_device *bdev) {
    return freeze_bdev(bdev);
}

void kg_holder_sync(struct block_device *bdev) {
    fsync_bdev(bdev);
}

int kg_thaw_bdev(struct block_device *bdev) {
    return thaw_bdev(bdev);
}
#endif

int kg_bdev_is_zoned(struct block_device *bdev) {
    return bdev_is_zoned(bdev);
}

// Partitions are added and deleted under open_mutex, and each copies the
// whole disk's submit mark as its block device is created.
void kg_disk_for_each_part(struct gendisk *disk, void (*fn)(struct block_device *)) {
    struct block_device *part;
    unsigned long idx;

    mutex_lock(&disk->open_mutex);
    xa_for_each(&disk->part_tbl, idx, part)
        fn(part);
    mutex_unlock(&disk->open_mutex);
}

int kg_sync_blockdev(struct block_device *bdev) {
    return sync_blockdev(bdev);
}

#if VSK_API_FS_HOLDER
struct super_block *kg_bdev_mounted_sb(struct block_device *bdev) {
    return bdev->bd_holder_ops == &fs_holder_ops ? bdev->bd_holder : NULL;
}
#endif
