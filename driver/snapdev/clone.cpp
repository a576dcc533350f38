// SPDX-License-Identifier: GPL-2.0
// The table of snapshot devices: creating a session's disk, deleting it, and
// the slot bookkeeping that keeps the block driver registered while any
// device exists.
#include "driver/snapdev/clone.h"

#include "driver/common/log.h"
#include "driver/session/session.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/sprintf.h"

struct clone *replicas[CLONE_SLOTS];
atomic_t clone_count;
DECLARE_RWSEM(rw_mutex);

#define CLONE_SEGMENT_BYTES 4096 // one page per request
#define CLONE_SECTORS 8          // CLONE_SEGMENT_BYTES in sectors
#define CLONE_PAGE_MASK 4095

int next_replica(void) {
    int n;

    for (n = 1; n < CLONE_SLOTS; n++) {
        if (!READ_ONCE(replicas[n]))
            return n;
    }
    return CLONE_SLOTS;
}

struct clone *get_blkdev_replica(int index) {
    if (index < 0 || index >= CLONE_SLOTS)
        return nullptr;
    return smp_load_acquire(&replicas[index]);
}

void clone_put(struct clone *clone) {
    if (!atomic_dec_and_test(&clone->refs))
        return;
    mutex_destroy(&clone->open_mutex);
    kfree(clone);
}

// Deletes a disk that no open can reach any more through its clone. The
// deletion waits for opens and submissions under way; afterwards nothing of
// the platform calls into the clone through this disk. May sleep.
static void clone_delete_disk(struct gendisk *disk) {
    if (!disk)
        return;
    del_gendisk(disk);
    disk->private_data = nullptr;
    put_disk(disk);
}

// Detaches the clone's disk; an open that takes open_mutex later sees the
// disk gone instead of counting itself on it. Caller holds open_mutex.
static struct gendisk *clone_take_disk_locked(struct clone *clone) {
    struct gendisk *disk = clone->disk;

    WRITE_ONCE(clone->disk, nullptr);
    return disk;
}

static struct gendisk *clone_take_disk(struct clone *clone) {
    struct gendisk *disk;

    mutex_lock(&clone->open_mutex);
    disk = clone_take_disk_locked(clone);
    mutex_unlock(&clone->open_mutex);
    return disk;
}

// One page per request; the limits are set in this order on purpose, since
// some setters adjust limits set before them. Only through the setters:
// the queue's limits are the kernel's to validate and to lock (6.12 keeps
// them under limits_lock), and max_hw_sectors alone caps every request and
// every later max_sectors_kb.
static void clone_set_limits(struct request_queue *q, struct clone *clone) {
    blk_queue_max_segment_size(q, CLONE_SEGMENT_BYTES);
    blk_queue_max_hw_sectors(q, CLONE_SECTORS);
    blk_queue_max_integrity_segments(q, 0);
    blk_queue_virt_boundary(q, CLONE_PAGE_MASK);
    blk_queue_dma_alignment(q, CLONE_PAGE_MASK);
    blk_queue_bounce_limit(q, BLK_BOUNCE_NONE);
    blk_queue_segment_boundary(q, CLONE_PAGE_MASK);
    blk_queue_max_segments(q, 1);
    q->queuedata = clone;
}

static void clone_setup_disk(struct gendisk *disk, struct clone *clone, int n,
                             struct cow_session *cs) {
    disk->major = CLONE_MAJOR;
    disk->first_minor = n;
    disk->minors = 1;
    disk->flags |= GENHD_FL_NO_PART;
    kernel_snprintf(disk->disk_name, DISK_NAME_LEN, "%s%d", CLONE_NAME_PREFIX, n);
    set_capacity(disk, bdev_nr_sectors(cs->bdev));
    disk->fops = &clone_bd_op;
    disk->private_data = clone;
    clone->disk = disk;
    clone->bdev = cs->bdev;
    clone_set_limits(disk->queue, clone);
}

// Fills the lowest free slot with a new device for cs. Called with rw_mutex
// held for writing and the block driver registered. May sleep.
static int clone_setup(u32 dev, struct cow_session *cs) {
    struct gendisk *disk;
    struct clone *clone;
    int n = next_replica();
    int ret;

    if (n >= CLONE_SLOTS) {
        vsk_err("max %d writers supported", CLONE_SLOTS);
        ret = -EBUSY;
        goto fail;
    }
    clone = (struct clone *)kzalloc(sizeof(*clone), GFP_KERNEL);
    if (!clone) {
        ret = -ENOMEM;
        goto fail;
    }
    mutex_init(&clone->open_mutex);
    disk = blk_alloc_disk(NUMA_NO_NODE);
    if (!disk) {
        vsk_err("%s: failed to alloc_disk", __func__);
        ret = -ENOMEM;
        goto free_clone;
    }
    clone_setup_disk(disk, clone, n, cs);
    ret = device_add_disk(nullptr, disk, nullptr);
    if (ret)
        goto put_disk;

    clone->owner_pid = current->pid;
    clone->dev = dev;
    clone->session = cs;
    atomic_set(&clone->refs, 1);
    atomic_inc(&clone_count);
    // Published filled: the request path reads the slot without a lock.
    smp_store_release(&replicas[n], clone);
    return n;

put_disk:
    put_disk(disk);
free_clone:
    kfree(clone);
fail:
    vsk_err("could not create new replica for device (%d,%d).", MAJOR(dev), MINOR(dev));
    if (atomic_read(&clone_count) == 0)
        unregister_blkdev(CLONE_MAJOR, CLONE_DRIVER_NAME);
    return ret;
}

int blkdev_clone(u32 dev, struct cow_session *cs) {
    int ret;
    int n;

    down_write(&rw_mutex);
    if (atomic_read(&clone_count) == 0) {
        for (n = 0; n < CLONE_SLOTS; n++)
            WRITE_ONCE(replicas[n], nullptr);
        if (register_blkdev(CLONE_MAJOR, CLONE_DRIVER_NAME) < 0) {
            vsk_err("could not register clone device driver.");
            up_write(&rw_mutex);
            return -1;
        }
    }
    ret = clone_setup(dev, cs);
    up_write(&rw_mutex);
    return ret;
}

int blkdev_unclone(int index) {
    struct clone *clone;

    down_write(&rw_mutex);
    clone = get_blkdev_replica(index);
    if (!clone) {
        vsk_err("[%d] not found in replicas", index);
        up_write(&rw_mutex);
        return 0;
    }
    WRITE_ONCE(replicas[index], nullptr);
    if (atomic_dec_return(&clone_count) == 0)
        unregister_blkdev(CLONE_MAJOR, CLONE_DRIVER_NAME);
    up_write(&rw_mutex);

    // A live disk is deleted only now: the deletion waits for opens under
    // way, which hold the disk's open lock.
    clone_delete_disk(clone_take_disk(clone));
    clone_put(clone);
    return 0;
}

int blkdev_shutdown(int index) {
    struct clone *clone = get_blkdev_replica(index);
    int requests, users, tkr_users;
    struct gendisk *disk;

    if (!clone)
        return 0;
    mutex_lock(&clone->open_mutex);
    requests = atomic_inc_return(&clone->shutdown_requests);
    users = atomic_read(&clone->users);
    tkr_users = atomic_read(&clone->tkr_users);
    if (users > 0) {
        vsk_info("Shutdown request %d on vsk%d with %d users and %d tkr users.", requests, index,
                 users, tkr_users);
        mutex_unlock(&clone->open_mutex);
        kprint_device_users(clone->dev);
        return -EBUSY;
    }
    disk = clone_take_disk_locked(clone);
    mutex_unlock(&clone->open_mutex);

    // Deleting the disk waits for opens under way, which may be waiting for
    // open_mutex: so the mutex is not held across it. Opens that get the
    // mutex after the disk was taken refuse themselves.
    clone_delete_disk(disk);
    return 0;
}
