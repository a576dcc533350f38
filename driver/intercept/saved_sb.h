// SPDX-License-Identifier: GPL-2.0
// Saved submit_bio containers: one per intercepted disk, found through sb_hash.
// A container keeps the disk's operations table from before the interception
// and the replacement table installed in its place.
#pragma once

#include "platform/atomic.h"
#include "platform/blkdev.h"
#include "platform/list.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define SB_HASH_BITS 12
#define SB_HASH_SIZE (1U << SB_HASH_BITS)

struct saved_sb {
    atomic_t mapped; // mappings relying on the replacement table (sessions and CTS)
    atomic_t refs;   // references (sessions and CTS); freed at 0 unless mapped
    u32 major;       // of the disk; with first_minor the hash key
    u32 first_minor;
    const struct block_device_operations *orig_fops; // the disk's table before; not owned
    struct block_device_operations *fops;            // owned replacement table
    struct list_head hash_node;                      // in one bucket of sb_hash
    // Requests inside cow_request that found the container in the hash. The
    // unmapping that unhashes it waits for 0, so that nothing still reading
    // it can see it freed.
    atomic_t active;
    // The replacement table has been installed in the disk and not taken
    // back: a submitter may still load it, so the container stays hashed and
    // allocated and holds a reference on the module. Guarded by workLock.
    bool table_out;
    // The replacement table has been in the disk. A kernel that chooses the
    // path by the disk's table (6.1) loads the table's address before it
    // enters the queue, where no freeze waits for it; so even once the disk
    // has its own table back the container stays allocated and hashed, taken
    // up again by the disk's next mapping, until the unload frees the hash
    // (free_sb_hash) or release_resting_tables frees it. Guarded by workLock.
    bool table_seen;
};

extern struct list_head *sb_hash; // SB_HASH_SIZE buckets; guarded by sb_mapping_lock
extern spinlock_t sb_mapping_lock;

// Allocates the empty table. 0 on success, 1 on failure (logged).
int init_sb_hash(void);
// Frees the table and the containers in it if there is one, no hashed
// container's table is out and none is referenced or mapped, and forgets it,
// so a second call does nothing. Caller holds workLock, or is the module's
// exit.
void free_sb_hash(void);

// The hashed container of disk, or NULL. Does not sleep.
struct saved_sb *find_ssb(struct gendisk *disk);
// The disk's container with one more reference (a new unhashed one when the
// disk has none), or NULL (logged). May sleep. Caller holds workLock.
struct saved_sb *get_ssb(struct gendisk *disk);
void grab_ssb(struct saved_sb *c);
// Drops one reference; frees the container at 0 unless still mapped or its
// table has been in the disk (table_seen). Caller holds workLock.
void put_ssb(struct saved_sb *c);
void inc_mapped(struct saved_sb *c);
// Installs routine as the disk's submit_bio. 0 success, 1 failure (logged).
// May sleep. Caller holds workLock.
int set_sb(struct saved_sb *c, struct block_device *device, void (*routine)(struct bio *));
// Drops one mapping. The last one gives the old routine back: a bio-based
// disk gets its own table back (with the queue frozen), the unmapping waits
// until no request is inside cow_request, and the container stays hashed
// for a late load of its table's address (table_seen); a multi-queue
// disk's table has no routine, and a submitter that chose the disk's routine
// before the swap would call it after, so the container's table stays
// installed with pass_request as its routine (the resting table), the
// devices' marks cleared first, and the container stays hashed. So does a
// container whose disk cannot be opened. 0 success or still in use, 1 disk
// offline, negative errno when the disk cannot be opened. May sleep. Caller
// holds workLock and not session_list_lock, which those requests may be
// waiting for.
int unset_sb(struct saved_sb *c);
// Stores table as the whole disk's operations table around the CR0 write-protect bit.
void set_sb_privileged(struct block_device *device, const struct block_device_operations *table);
// Gives every disk whose table rests its own table back and frees the
// containers, dropping their module references. Only for a caller that knows
// no submitter of those disks is on its way to the table (a quiet model
// machine before the module is removed: release_interception). May sleep.
// Caller holds no driver lock.
void release_resting_tables(void);
// True when the container's disk is a multi-queue one: its own table has no
// routine. Does not sleep.
bool ssb_multi_queue(struct saved_sb *c);
// The routine a passed-through request goes to, or NULL (logged). Does not sleep.
void (*get_orig_sb(struct gendisk *disk))(struct bio *);
// The same for the container of a request inside cow_request.
void (*ssb_orig_routine(struct saved_sb *c))(struct bio *);

// The hashed container of disk, counted as active for a request inside
// cow_request, or NULL when the disk has none. Does not sleep.
struct saved_sb *enter_ssb(struct gendisk *disk);
// Ends the request's activity on c. Does not sleep.
void exit_ssb(struct saved_sb *c);
// Flushes a block device through its holder's sync or its dirty buffers. May sleep.
void fsync_bdev(struct block_device *device);
