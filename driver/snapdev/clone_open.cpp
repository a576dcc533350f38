// SPDX-License-Identifier: GPL-2.0
// Opening and closing snapshot devices: only the process that started the
// snapshot and its descendants may open one; every holder is counted so that
// a stop can refuse to delete a device in use.
#include "driver/snapdev/clone.h"

#include "driver/common/log.h"
#include "driver/control/session_commands.h"
#include "driver/session/cts.h"
#include "driver/snapdev/virt_request.h"
#include "platform/module.h"
#include "platform/rcupdate.h"
#include "platform/sched.h"

#define MULTIPATHD_COMM "multipathd"
#define MULTIPATHD_COMM_LEN 10
#define MULTIPATHD_LOG_EVERY 51
#define MAX_ANCESTRY_DEPTH 4096 // far beyond any real process tree; bounds the walk

const struct block_device_operations clone_bd_op = {
    .submit_bio = virt_request,
    .open = BDEV_METHOD(clone_open_blkdev),
    .release = BDEV_METHOD(clone_close_blkdev_void),
    .ioctl = BDEV_METHOD(clone_ioctl),
    .owner = THIS_MODULE,
};

// True when the calling task or one of its ancestors has the owner's task id.
// The walk stops at a task without a parent or at the idle task. Does not sleep.
static bool opener_descends_from(s32 owner_pid) {
    struct task_struct *task = current;
    struct task_struct *parent;
    bool found = false;
    int depth;

    rcu_read_lock();
    for (depth = 0; depth < MAX_ANCESTRY_DEPTH; depth++) {
        if (task->pid == owner_pid) {
            found = true;
            break;
        }
        parent = rcu_dereference(task->real_parent);
        if (!parent || parent->pid == 0)
            break;
        task = parent;
    }
    rcu_read_unlock();
    return found;
}

// multipathd probes every new disk again and again; only its 1st, 52nd,
// 103rd ... denial is logged. Does not sleep.
static void clone_log_denial(struct clone *clone) {
    if (strncmp(current->comm, MULTIPATHD_COMM, MULTIPATHD_COMM_LEN) != 0) {
        vsk_info("denying open on pid: %d, comm: %s", current->pid, current->comm);
        return;
    }
    if (atomic_read(&clone->multipathd_denials) % MULTIPATHD_LOG_EVERY == 0) {
        vsk_info("denying open on pid: %d, comm: %s", current->pid, current->comm);
        atomic_set(&clone->multipathd_denials, 0);
    }
    atomic_inc(&clone->multipathd_denials);
}

// The clone in the slot of disk's number, or NULL. The platform holds the
// disk's open lock, so the clone outlives this open: its removal deletes the
// disk first, which waits for that lock. The slot is read without rw_mutex:
// a start holds rw_mutex while it adds a disk, and adding a disk takes that
// disk's open lock, which an open of it already holds when it comes here.
static struct clone *clone_of_disk(struct gendisk *disk) {
    u32 dev = MKDEV((u32)disk->major, (u32)disk->first_minor);
    unsigned int minor = MINOR(dev);

    if (dev == 0 || MAJOR(dev) != CLONE_MAJOR || minor == 0 || minor >= CLONE_SLOTS)
        return nullptr;
    // Pairs with the release that publishes a filled slot.
    return smp_load_acquire(&replicas[minor]);
}

int clone_open_blkdev(struct gendisk *disk, blk_mode_t mode) {
    struct clone *clone = clone_of_disk(disk);
    int ret;

    (void)mode;
    if (!clone)
        goto no_clone;
    if (READ_ONCE(clone->disk) != disk) {
        vsk_info("Open where disk do not match!");
        return -ERESTARTSYS;
    }
    if (disk->private_data != clone) {
        vsk_err("Open where clone does not match!");
        return -1;
    }
    if (!opener_descends_from(clone->owner_pid)) {
        clone_log_denial(clone);
        return -EACCES;
    }
    ret = mutex_lock_interruptible(&clone->open_mutex);
    if (ret)
        return ret;
    // A shutdown that got the mutex first has taken the disk away.
    if (clone->disk != disk) {
        mutex_unlock(&clone->open_mutex);
        goto no_clone;
    }
    inc_device_users(clone->dev);
    if (is_tkr_process())
        atomic_inc(&clone->tkr_users);
    else
        atomic_inc(&clone->users);
    atomic_inc(&clone->refs);
    mutex_unlock(&clone->open_mutex);
    return 0;

no_clone:
    vsk_info("Open without clone!");
    return -ENODEV;
}

// The clone is found through the disk's queue, not the slot: the slot may be
// empty or hold a newer device by the time a handle of a removed disk is
// closed, and the handle's reference keeps the record alive until here. Runs
// under the platform's open lock, so it must not take rw_mutex.
void clone_close_blkdev_void(struct gendisk *disk) {
    struct clone *clone;

    if (!disk) {
        vsk_err("close without disk!");
        return;
    }
    clone = (struct clone *)disk->queue->queuedata;
    if (!clone) {
        vsk_err("Close without clone!");
        return;
    }
    dec_device_users(clone->dev);
    if (is_tkr_process())
        atomic_dec(&clone->tkr_users);
    else if (atomic_dec_return(&clone->users) == 0 && atomic_read(&clone->stop_at_close))
        schedule_closed_session_stops();
    clone_put(clone);
}

int clone_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg) {
    (void)bdev;
    (void)mode;
    (void)cmd;
    (void)arg;
    return 0;
}
