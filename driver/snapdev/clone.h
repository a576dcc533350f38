// SPDX-License-Identifier: GPL-2.0
// Snapshot block devices: one disk "vskN" (major 121) per started session,
// open only to the process that started the snapshot and its descendants.
#pragma once

#include "platform/atomic.h"
#include "platform/blkdev.h"
#include "platform/mutex.h"
#include "platform/rwsem.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct cow_session;

#define CLONE_MAJOR 121
#define CLONE_DRIVER_NAME "clone"
#define CLONE_NAME_PREFIX "vsk"
#define CLONE_SLOTS 256 // slot 0 is never used

struct clone {
    s32 owner_pid;        // task id of the starting process
    struct gendisk *disk; // NULL once deleted
    struct cow_session *session;
    u32 dev;                 // snapshotted device; key of the device-user registry
    struct mutex open_mutex; // serialises opens and the shutdown check
    atomic_t shutdown_requests;
    atomic_t users;              // open handles of ordinary processes
    atomic_t tkr_users;          // open handles of the change-tracking agent
    atomic_t multipathd_denials; // for thinning multipathd's log lines
    // Set when a stop of a session without an IO thread was refused while
    // the device was open: its last ordinary close has the session stopped.
    atomic_t stop_at_close;
    struct block_device *bdev; // the session's own block device
    // One for the slot, one per open handle: a handle closed after the slot
    // was emptied still finds its record through the disk's queue.
    atomic_t refs;
};

struct device_user {
    u32 dev;
    s32 pid;
    char comm[256];
    u64 count;
    struct device_user *next; // older record
};
static_assert(sizeof(struct device_user) == 280);

extern struct clone *replicas[CLONE_SLOTS]; // written under rw_mutex; read with READ_ONCE
extern atomic_t clone_count;
extern struct rw_semaphore rw_mutex;
extern const struct block_device_operations clone_bd_op;

extern struct device_user *device_users_head; // newest first; guarded by device_users_lock
extern spinlock_t device_users_lock;          // irqsave
extern atomic_t device_users_count;           // opens recorded minus closes recorded

// The new slot number 1..255, or negative. May sleep. Caller holds workLock.
int blkdev_clone(u32 dev, struct cow_session *cs);
// Removes slot index completely; 0. May sleep. Caller holds workLock.
int blkdev_unclone(int index);
// Deletes the disk of slot index unless in use: 0, or -EBUSY. May sleep.
// Caller holds workLock, which keeps the slot from being emptied meanwhile.
int blkdev_shutdown(int index);
// Lowest free slot 1..255, 256 when full. Caller holds workLock.
int next_replica(void);
// Content of slot index, read without a lock. Does not sleep.
struct clone *get_blkdev_replica(int index);
// Drops one reference; the last one frees the record. Does not sleep.
void clone_put(struct clone *clone);

int clone_open_blkdev(struct gendisk *disk, blk_mode_t mode);
void clone_close_blkdev_void(struct gendisk *disk);
int clone_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg);

void inc_device_users(u32 dev);
void dec_device_users(u32 dev);
void kprint_device_users(u32 dev);
