// SPDX-License-Identifier: GPL-2.0
// Disks, partitions, block-driver majors, queue limits, and opening block
// devices by number.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/blkdev.h"
#include "platform/context.h"
#include "platform/module.h"
#include "platform/mutex.h"
#include "platform/slab.h"
#include "platform/model/blkdev.h"
#include "platform/model/bugs.h"
#include "block/blk_internal.h"

// Keeps a process-wide registry of block devices and driver majors, and takes a disk from
// allocation through publication, opening and deletion to its release. blk_alloc_disk builds the
// disk with its queue and part0, device_add_disk makes their numbers findable, blkdev_get_by_dev
// and blkdev_put pair each open with its close, and del_gendisk stops opens and then IO. The
// memory goes only when the reference count in blk_queue_model reaches 0, which may be long after
// deletion. Where both locks are needed, open_mutex is taken before the registry lock. The queue
// setters at the end fill in the limits that the submit path splits and checks bios against.
void blk_platform_init(void);

namespace {

// The lock is held just for lookups and list changes. It is dropped before a driver's open,
// release or free_disk runs and before a device is synced, since those may sleep or come back
// here.
struct blk_registry {
    std::mutex lock;                             // guards devs, majors and every disk's parts/added
    std::map<dev_t, struct block_device *> devs; // added devices by number
    std::map<unsigned int, std::string> majors;  // registered block-driver majors
    // Shared by all disks and only ever raised, so the number of a removed partition is not handed
    // out again.
    unsigned int next_ext_minor = 0;             // of block_ext_major
};

// A function-local static is built on the first call, so the registry is ready even for callers
// that run during static initialisation.
blk_registry &registry() {
    static blk_registry r;
    return r;
}

// Dynamic block majors come from the top of this range, as the kernel does.
constexpr unsigned int dynamic_major_high = 254;
constexpr unsigned int dynamic_major_low = 234;
constexpr unsigned int blkdev_major_max = 512;
constexpr unsigned int default_max_sectors = 2560; // the kernel's cap on max_sectors
constexpr unsigned int block_ext_major = 259;      // partitions beyond a disk's minors
// Partition numbers run from 1 to 255, which is what the u8 bd_partno can hold beside 0 for the
// whole disk.
constexpr int disk_max_parts = 256;

// A zeroed block device of disk. May sleep.
struct block_device *bdev_alloc(struct gendisk *disk, int partno) {
    struct block_device *bdev = (struct block_device *)kzalloc(sizeof(*bdev), GFP_KERNEL);
    if (!bdev)
        return nullptr;
    bdev->bd_disk = disk;
    // Copied from the disk, so disk->queue must be set before the first call.
    bdev->bd_queue = disk->queue;
    bdev->bd_partno = (u8)partno;
    mutex_init(&bdev->bd_holder_lock);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    return bdev;
}

// Limits not named here stay 0 from kzalloc. For discard, secure erase and write zeroes that means
// unsupported: bio_check_op fails such bios with BLK_STS_NOTSUPP until the driver sets a maximum.
void set_default_limits(struct queue_limits *lim) {
    lim->max_segment_size = 65536;
    lim->max_hw_sectors = 255;
    lim->max_sectors = 255;
    lim->max_segments = 128;
    lim->logical_block_size = 512;
    lim->physical_block_size = 512;
    lim->io_min = 512;
    lim->seg_boundary_mask = 0xffffffffUL;
    lim->dma_alignment = 511;
}

// An unset count is taken as 1, which leaves room for the whole disk alone and sends every
// partition to the extended major.
unsigned int disk_minors(const struct gendisk *disk) {
    return disk->minors > 0 ? (unsigned int)disk->minors : 1;
}

// Gives a partition its number and dispatch mark and makes it openable. A
// partition beyond the disk's minors (every one of an NVMe disk) gets an
// extended number, as the kernel gives it. Called with the registry lock
// held; false when its number is taken.
bool publish_part_locked(struct gendisk *disk, struct block_device *part) {
    // With major 8, first_minor 16 and 16 minors, partition 1 becomes (8,17) and partition 15
    // (8,31), while partition 16 gets the next free minor of major 259.
    if (part->bd_partno < disk_minors(disk))
        part->bd_dev =
            MKDEV((unsigned int)disk->major, (unsigned int)disk->first_minor + part->bd_partno);
    else
        part->bd_dev = MKDEV(block_ext_major, registry().next_ext_minor++);
    // Copied from part0, so device_add_disk has to set that mark before it publishes partitions.
    // Under the default dispatch the submit path goes by this mark, not by the disk's current
    // fops.
    part->bd_has_submit_bio = disk->part0->bd_has_submit_bio;
    return registry().devs.emplace(part->bd_dev, part).second;
}

// Needs the registry lock held. The partitions stay in parts, because open files may still point
// at them; disk_release frees them.
void unpublish_locked(struct gendisk *disk) {
    blk_registry &r = registry();
    r.devs.erase(disk->part0->bd_dev);
    for (struct block_device *part : disk->queue->q_model->parts)
        r.devs.erase(part->bd_dev);
    disk->queue->q_model->added = false;
}

// Frees the disk and everything it owns. May sleep.
void disk_release(struct gendisk *disk) {
    struct request_queue *q = disk->queue;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        // Covers a disk that was added but is put without del_gendisk: its numbers must leave the
        // registry before the devices they lead to are freed.
        if (q->q_model->added)
            unpublish_locked(disk);
    }
    // Runs while the queue, part0 and partitions still exist, so the driver's callback can use
    // them.
    if (disk->fops && disk->fops->free_disk)
        disk->fops->free_disk(disk);
    for (struct block_device *part : q->q_model->parts)
        kfree(part);
    kfree(disk->part0);
    // Drops the count of 1 that blk_alloc_disk set instead of freeing the group outright, as
    // others may hold references to it.
    blkg_put(q->root_blkg);
    // split_set lives inside the model, so it is torn down before the delete. The model is a C++
    // object made with new and needs delete; the structures around it come from kzalloc.
    bioset_exit(&q->q_model->split_set);
    delete q->q_model;
    kfree(q);
    kfree(disk);
}

void disk_get(struct gendisk *disk) {
    disk->queue->q_model->refs.fetch_add(1);
}

void disk_put(struct gendisk *disk) {
    // fetch_sub returns the old value, so 1 means that this was the last reference. The disk must
    // not be touched after this call.
    if (disk->queue->q_model->refs.fetch_sub(1) == 1)
        disk_release(disk);
}

// Takes an exclusive claim for holder; -EBUSY when another holder has the device.
int bdev_claim(struct block_device *bdev, void *holder, const struct blk_holder_ops *hops) {
    int ret = 0;
    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder && bdev->bd_holder != holder) {
        ret = -EBUSY;
    } else {
        bdev->bd_holder = holder;
        bdev->bd_holder_ops = hops;
        bdev->bd_holders++;
    }
    mutex_unlock(&bdev->bd_holder_lock);
    return ret;
}

void bdev_unclaim(struct block_device *bdev, void *holder) {
    mutex_lock(&bdev->bd_holder_lock);
    // A mismatched release is only reported; the real holder's claim and count stay as they are.
    if (bdev->bd_holder != holder || bdev->bd_holders <= 0) {
        platform_report_bug("blkdev_put: holder %p does not hold device (%u,%u)", holder,
                            MAJOR(bdev->bd_dev), MINOR(bdev->bd_dev));
    } else if (--bdev->bd_holders == 0) {
        bdev->bd_holder = nullptr;
        bdev->bd_holder_ops = nullptr;
    }
    mutex_unlock(&bdev->bd_holder_lock);
}

void bdev_count_open(struct block_device *bdev, int delta) {
    // part0 counts every open on the disk, its own and those of partitions, while a partition also
    // counts its own. One open of the disk and one of partition 1 give part0 2 and the partition
    // 1.
    atomic_add(delta, &bdev->bd_disk->part0->bd_openers);
    if (bdev->bd_partno)
        atomic_add(delta, &bdev->bd_openers);
}

} // namespace

int register_blkdev(unsigned int major, const char *name) {
    blk_registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (major >= blkdev_major_max)
        return -EINVAL;
    int ret = 0;
    // Major 0 asks for a free one, searched from 254 down to 234, and returns it: with 254 taken
    // the answer is 253. A fixed major returns 0 on success. When the whole range is used, the
    // result is -EBUSY.
    if (major == 0) {
        for (unsigned int m = dynamic_major_high; m >= dynamic_major_low && !major; m--)
            if (!r.majors.count(m))
                major = m;
        if (!major)
            return -EBUSY;
        ret = (int)major;
    }
    if (!r.majors.emplace(major, name ? name : "").second)
        return -EBUSY;
    return ret;
}

void unregister_blkdev(unsigned int major, const char *name) {
    blk_registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.majors.find(major);
    // Both the number and the text of the name must match the registration; a null name counts as
    // empty on both sides.
    if (it == r.majors.end() || it->second != (name ? name : "")) {
        platform_report_bug("unregister_blkdev: major %u (%s) is not registered", major,
                            name ? name : "");
        return;
    }
    r.majors.erase(it);
}

struct gendisk *blk_alloc_disk(int node) {
    (void)node;
    blk_platform_init();
    struct gendisk *disk = (struct gendisk *)kzalloc(sizeof(*disk), GFP_KERNEL);
    if (!disk)
        return nullptr;
    struct request_queue *q = (struct request_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
    if (!q)
        goto free_disk;
    q->root_blkg = (struct blkcg_gq *)kzalloc(sizeof(*q->root_blkg), GFP_KERNEL);
    if (!q->root_blkg)
        goto free_queue;
    q->root_blkg->q = q;
    atomic_set(&q->root_blkg->refcnt, 1);
    q->disk = disk;
    disk->queue = q;
    mutex_init(&disk->open_mutex);
    // Comes after disk->queue is set, because bdev_alloc copies that pointer.
    disk->part0 = bdev_alloc(disk, 0);
    if (!disk->part0)
        goto free_blkg;
    set_default_limits(&q->limits);
    q->q_model = new blk_queue_model();
    if (bioset_init(&q->q_model->split_set, BIO_POOL_SIZE, 0, 0))
        goto free_model;
    return disk;

// The labels undo the steps in reverse and fall through, so each failure enters at the last thing
// that was built.
free_model:
    delete q->q_model;
    kfree(disk->part0);
free_blkg:
    kfree(q->root_blkg);
free_queue:
    kfree(q);
free_disk:
    kfree(disk);
    return nullptr;
}

// The caller must have set major, first_minor and fops by now: the numbers and the dispatch mark
// are derived from them here. Once the registry lock is released the disk can be opened.
int device_add_disk(void *parent, struct gendisk *disk, const void *groups) {
    (void)parent;
    (void)groups;
    might_sleep();
    if (disk->major <= 0)
        return -EINVAL;
    blk_queue_model *m = disk->queue->q_model;
    struct block_device *part0 = disk->part0;
    std::lock_guard<std::mutex> g(registry().lock);
    if (m->added)
        return -EINVAL;
    part0->bd_dev = MKDEV((unsigned int)disk->major, (unsigned int)disk->first_minor);
    part0->bd_has_submit_bio = disk->fops && disk->fops->submit_bio;
    if (!registry().devs.emplace(part0->bd_dev, part0).second)
        return -EBUSY;
    m->added = true;
    // Partitions created before the disk was added have no number yet and get it here.
    for (struct block_device *part : m->parts) {
        if (!publish_part_locked(disk, part)) {
            unpublish_locked(disk);
            return -EBUSY;
        }
    }
    return 0;
}

// Tells the holder of bdev (a file system) that the device goes, which
// writes its dirty data back and shuts down; without one the device is
// synced. Called without the disk's open_mutex. May sleep.
void bdev_mark_dead(struct block_device *bdev) {
    // Held into the callback, so that the holder cannot drop its claim between the test and the
    // call.
    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder_ops && bdev->bd_holder_ops->mark_dead) {
        bdev->bd_holder_ops->mark_dead(bdev, false); // releases bd_holder_lock
        return;
    }
    mutex_unlock(&bdev->bd_holder_lock);
    sync_blockdev(bdev);
}

// As the kernel's: new opens fail first; every device of the disk is marked
// dead (synced) while its IO still goes; then new IO fails and the running
// submissions drain.
void del_gendisk(struct gendisk *disk) {
    might_sleep();
    blk_queue_model *m = disk->queue->q_model;
    // Opens test the mark under open_mutex: once it is released here, no open
    // is running and none will start.
    mutex_lock(&disk->open_mutex);
    m->unhashed.store(true);
    mutex_unlock(&disk->open_mutex);
    std::vector<struct block_device *> parts;
    {
        // A copy is walked because syncing may sleep and must not happen under the registry lock.
        // The pointers stay good as long as the caller's reference keeps the disk.
        std::lock_guard<std::mutex> g(registry().lock);
        parts = m->parts;
    }
    bdev_mark_dead(disk->part0);
    for (struct block_device *part : parts)
        bdev_mark_dead(part);
    // Set only after the syncs, whose writes would otherwise fail. queue_enter counts itself
    // before it tests this mark, so a submission either sees the mark and backs out or is seen by
    // the sum below; queue_usage_put then wakes this wait.
    m->dying.store(true);
    {
        std::unique_lock<std::mutex> lk(m->drain_lock);
        m->drained.wait(lk, [m] { return m->usage.sum_seq_cst() == 0; });
    }
    std::lock_guard<std::mutex> g(registry().lock);
    if (m->added)
        unpublish_locked(disk);
}

// True from allocation until del_gendisk starts, so it does not tell whether the disk was ever
// added.
bool disk_live(struct gendisk *disk) {
    return !disk->queue->q_model->unhashed.load();
}

void put_disk(struct gendisk *disk) {
    if (disk)
        disk_put(disk);
}

// Changes the whole disk only; partitions keep their own sizes. At 0 the submit path does no
// end-of-device check on part0.
void set_capacity(struct gendisk *disk, sector_t sectors) {
    disk->part0->bd_nr_sectors = sectors;
}

struct block_device *blk_model_add_partition(struct gendisk *disk, int partno, sector_t start,
                                             sector_t nr_sectors) {
    // On a disk of 1000 sectors, start 900 with 100 sectors passes and with 101 fails. The last
    // test catches a sum that wraps round to a small number and so slips under the capacity.
    if (partno < 1 || partno >= disk_max_parts || start + nr_sectors > get_capacity(disk) ||
        start + nr_sectors < start)
        return nullptr;
    struct block_device *part = bdev_alloc(disk, partno);
    if (!part)
        return nullptr;
    part->bd_start_sect = start;
    part->bd_nr_sectors = nr_sectors;
    blk_queue_model *m = disk->queue->q_model;
    // As the kernel adds a partition: under open_mutex, which a walk of the
    // partition table holds.
    mutex_lock(&disk->open_mutex);
    bool added = true;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        bool taken = false;
        for (struct block_device *p : m->parts)
            taken |= p->bd_partno == partno;
        // On a disk not yet added the partition is only stored, and device_add_disk publishes it
        // later. A duplicate partno is refused before a device number is used up.
        if (taken || (m->added && !publish_part_locked(disk, part)))
            added = false;
        else
            m->parts.push_back(part);
    }
    mutex_unlock(&disk->open_mutex);
    if (!added) {
        kfree(part);
        return nullptr;
    }
    return part;
}

// Calls fn for part0 first, then the partitions in creation order. fn runs with open_mutex held
// but without the registry lock, so it may sleep or look devices up, but must not open, close or
// add a partition on this disk, which would take the mutex again.
void disk_for_each_part(struct gendisk *disk, void (*fn)(struct block_device *)) {
    might_sleep();
    std::vector<struct block_device *> parts;
    mutex_lock(&disk->open_mutex);
    {
        std::lock_guard<std::mutex> g(registry().lock);
        parts.push_back(disk->part0);
        for (struct block_device *p : disk->queue->q_model->parts)
            parts.push_back(p);
    }
    for (struct block_device *p : parts)
        fn(p);
    mutex_unlock(&disk->open_mutex);
}

struct block_device *blk_model_partition(struct gendisk *disk, int partno) {
    if (partno == 0)
        return disk->part0;
    std::lock_guard<std::mutex> g(registry().lock);
    for (struct block_device *p : disk->queue->q_model->parts)
        if (p->bd_partno == partno)
            return p;
    return nullptr;
}

// Takes no reference, so the caller must keep the disk alive by other means. Unlike
// blkdev_get_by_dev, it still finds a device whose deletion has begun, until the number is
// unpublished.
struct block_device *blk_model_lookup(dev_t dev) {
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().devs.find(dev);
    return it == registry().devs.end() ? nullptr : it->second;
}

int blkg_model_refcount(const struct blkcg_gq *blkg) {
    return atomic_read(&blkg->refcnt);
}

void blk_mq_model_set_handler(struct request_queue *q, blk_mq_queue_bio_t fn) {
    // With no handler set, blk_mq_submit_bio ends the bio with an IO error.
    q->q_model->queue_bio = fn;
}

struct block_device *blkdev_get_by_dev(dev_t dev, blk_mode_t mode, void *holder,
                                       const struct blk_holder_ops *hops) {
    might_sleep();
    struct block_device *bdev;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        auto it = registry().devs.find(dev);
        if (it == registry().devs.end() || it->second->bd_queue->q_model->unhashed.load())
            return (struct block_device *)ERR_PTR(-ENXIO);
        bdev = it->second;
        // Taken under the registry lock, so that the disk found cannot be freed once the lock is
        // dropped and before open_mutex is held.
        disk_get(bdev->bd_disk);
    }
    struct gendisk *disk = bdev->bd_disk;
    struct module *owner = disk->fops ? disk->fops->owner : nullptr;
    int ret = -ENXIO;
    // An open device holds its driver's module, as an open file does.
    if (!try_module_get(owner))
        goto put_disk;
    mutex_lock(&disk->open_mutex);
    // Tested a second time because del_gendisk may have set the mark since the lookup; under
    // open_mutex the answer holds until this open is finished.
    if (disk->queue->q_model->unhashed.load())
        goto unlock;
    // Without a holder the open is shared and is not checked against an exclusive claim. A failed
    // claim goes to unlock, since there is nothing to unclaim.
    ret = holder ? bdev_claim(bdev, holder, hops) : 0;
    if (ret)
        goto unlock;
    ret = disk->fops && disk->fops->open ? disk->fops->open(disk, mode) : 0;
    if (ret)
        goto unclaim;
    // Counted last, after everything that can fail, so the error paths have no count to undo.
    bdev_count_open(bdev, 1);
    mutex_unlock(&disk->open_mutex);
    return bdev;

unclaim:
    if (holder)
        bdev_unclaim(bdev, holder);
unlock:
    mutex_unlock(&disk->open_mutex);
    module_put(owner);
put_disk:
    disk_put(disk);
    return (struct block_device *)ERR_PTR(ret);
}

// holder must be the one given to blkdev_get_by_dev. The driver's release runs on every close, not
// just the last, matching its open.
void blkdev_put(struct block_device *bdev, void *holder) {
    might_sleep();
    struct gendisk *disk = bdev->bd_disk;
    // The last close syncs the device, outside open_mutex (an open meanwhile
    // only makes it unneeded).
    if (atomic_read(&bdev->bd_openers) == 1)
        sync_blockdev(bdev);
    mutex_lock(&disk->open_mutex);
    if (holder)
        bdev_unclaim(bdev, holder);
    bdev_count_open(bdev, -1);
    if (disk->fops && disk->fops->release)
        disk->fops->release(disk);
    mutex_unlock(&disk->open_mutex);
    module_put(disk->fops ? disk->fops->owner : nullptr);
    // Last, as it may free both the disk and bdev.
    disk_put(disk);
}

void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size) {
    q->limits.max_segment_size = max_size < PAGE_SIZE ? (unsigned int)PAGE_SIZE : max_size;
}

void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_sectors) {
    // At least one page: 8 sectors with 4096-byte pages.
    unsigned int min_sectors = PAGE_SIZE >> SECTOR_SHIFT;
    if (max_sectors < min_sectors)
        max_sectors = min_sectors;
    q->limits.max_hw_sectors = max_sectors;
    unsigned int dev = q->limits.max_dev_sectors;
    if (dev && dev < max_sectors)
        max_sectors = dev;
    // max_hw_sectors keeps the driver's value while max_sectors, which splitting uses, is the
    // smallest of it, the device limit and 2560. A driver value of 4096 gives 2560, or 1024 when
    // max_dev_sectors is 1024.
    q->limits.max_sectors = max_sectors < default_max_sectors ? max_sectors : default_max_sectors;
}

void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments) {
    // At 0 segment_bytes_that_fit would fit nothing, and bio_split_to_limits would fail every read
    // or write that has vectors.
    q->limits.max_segments = max_segments ? max_segments : 1;
}

void blk_queue_max_integrity_segments(struct request_queue *q, unsigned short max_segments) {
    q->limits.max_integrity_segments = max_segments;
}

// Keeps logical <= physical <= io_min by raising the other two: from the defaults of 512, a size
// of 4096 makes all three 4096. Going back to 512 does not lower them again. The size must be at
// least 512, because sectors_that_fit divides by it in sectors.
void blk_queue_logical_block_size(struct request_queue *q, unsigned int size) {
    q->limits.logical_block_size = size;
    if (q->limits.physical_block_size < size)
        q->limits.physical_block_size = size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_physical_block_size(struct request_queue *q, unsigned int size) {
    q->limits.physical_block_size = size;
    // A physical size below the logical one is raised to it: 512 on a queue with 4096-byte logical
    // blocks becomes 4096.
    if (size < q->limits.logical_block_size)
        q->limits.physical_block_size = q->limits.logical_block_size;
    if (q->limits.io_min < q->limits.physical_block_size)
        q->limits.io_min = q->limits.physical_block_size;
}

void blk_queue_io_min(struct request_queue *q, unsigned int min) {
    q->limits.io_min = min < q->limits.physical_block_size ? q->limits.physical_block_size : min;
}

// A later blk_queue_max_segment_size call puts a cap back, and a mask of 0 does not restore the
// earlier one.
void blk_queue_virt_boundary(struct request_queue *q, unsigned long mask) {
    q->limits.virt_boundary_mask = mask;
    // Gaps are then ruled out by the boundary, so segments need no size cap.
    if (mask)
        q->limits.max_segment_size = UINT32_MAX;
}

void blk_queue_dma_alignment(struct request_queue *q, int mask) {
    q->limits.dma_alignment = (unsigned int)mask;
}

void blk_queue_bounce_limit(struct request_queue *q, int limit) {
    q->limits.bounce = limit;
}

void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask) {
    if (mask < PAGE_SIZE - 1)
        mask = PAGE_SIZE - 1;
    q->limits.seg_boundary_mask = mask;
}

// 0 turns discard off. Otherwise sectors_that_fit rounds the value down to whole logical blocks
// when it splits: 1001 sectors with 4096-byte blocks become 1000.
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max) {
    q->limits.max_discard_sectors = max;
}

void blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max) {
    q->limits.max_write_zeroes_sectors = max;
}

void blk_queue_max_secure_erase_sectors(struct request_queue *q, unsigned int max) {
    q->limits.max_secure_erase_sectors = max;
}

void blk_queue_write_cache(struct request_queue *q, bool wc, bool fua) {
    (void)fua; // a FUA bit is cleared with REQ_PREFLUSH, as when fua is false
    // When false, bio_check_op clears the flush and FUA bits and completes an empty flush at once,
    // so the driver does not see it.
    q->q_model->write_cache = wc;
}

bool bdev_write_cache(struct block_device *bdev) {
    return bdev->bd_queue->q_model->write_cache;
}
