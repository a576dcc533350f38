// SPDX-License-Identifier: GPL-2.0
// The hash of saved submit_bio containers by disk, and the lookups that the
// interception makes for every request.
#include "driver/intercept/saved_sb.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/saved_sb_internal.h"
#include "platform/hash.h"
#include "platform/slab.h"
#include "platform/wait.h"

struct list_head *sb_hash;
DEFINE_SPINLOCK(sb_mapping_lock);
// Woken when a container's last request leaves it. Module-wide: a container
// may be freed as soon as its count is seen at 0, before its last request
// would wake a queue of its own.
static wait_queue_head_t ssb_idle_wait;

int init_sb_hash(void) {
    sb_hash = (struct list_head *)kzalloc(SB_HASH_SIZE * sizeof(struct list_head), GFP_KERNEL);
    if (!sb_hash) {
        vsk_err("Failed to allocate submit_bio hash, size: %lu.",
                (unsigned long)sizeof(struct list_head));
        return 1;
    }
    for (u32 i = 0; i < SB_HASH_SIZE; i++)
        INIT_LIST_HEAD(&sb_hash[i]);
    spin_lock_init(&sb_mapping_lock);
    lockdep_set_rank(&sb_mapping_lock, RANK_LEAF);
    init_waitqueue_head(&ssb_idle_wait);
    return 0;
}

// True while a hashed container's table is out (the resting tables' routine
// finds its container through the hash) or a session or change tracking
// still holds one. Caller holds workLock. Does not sleep.
static bool hash_in_use(void) {
    for (u32 i = 0; sb_hash && i < SB_HASH_SIZE; i++) {
        struct saved_sb *c;

        list_for_each_entry(c, &sb_hash[i], hash_node) {
            if (c->table_out || atomic_read(&c->refs) || atomic_read(&c->mapped))
                return true;
        }
    }
    return false;
}

// The containers left are those whose disks have their own tables back; the
// unload is long after any load of their tables' addresses.
void free_sb_hash(void) {
    if (!sb_hash || hash_in_use())
        return;
    for (u32 i = 0; i < SB_HASH_SIZE; i++) {
        struct saved_sb *c, *next;

        list_for_each_entry_safe(c, next, &sb_hash[i], hash_node) {
            list_del(&c->hash_node);
            kfree(c->fops);
            kfree(c);
        }
    }
    kfree(sb_hash);
    sb_hash = nullptr;
}

struct list_head *sb_bucket(u32 major, u32 first_minor) {
    u32 key = (major << 20) | first_minor;

    return &sb_hash[hash_64((u64)key, SB_HASH_BITS)];
}

// Caller holds sb_mapping_lock. Does not sleep.
static struct saved_sb *find_ssb_locked(struct gendisk *disk) {
    struct list_head *bucket = sb_bucket((u32)disk->major, (u32)disk->first_minor);
    struct saved_sb *c;

    list_for_each_entry(c, bucket, hash_node) {
        if (c->major == (u32)disk->major && c->first_minor == (u32)disk->first_minor)
            return c;
    }
    return nullptr;
}

struct saved_sb *find_ssb(struct gendisk *disk) {
    struct saved_sb *c = nullptr;
    unsigned long flags;

    if (!disk) {
        vsk_err("no disk found!");
        return nullptr;
    }
    spin_lock_irqsave(&sb_mapping_lock, flags);
    if (sb_hash)
        c = find_ssb_locked(disk);
    spin_unlock_irqrestore(&sb_mapping_lock, flags);
    return c;
}

struct saved_sb *enter_ssb(struct gendisk *disk) {
    struct saved_sb *c = nullptr;
    unsigned long flags;

    spin_lock_irqsave(&sb_mapping_lock, flags);
    if (sb_hash)
        c = find_ssb_locked(disk);
    // Counted under the lock that unhashing takes, so unhash_ssb either sees
    // this request or this lookup misses the container.
    if (c)
        atomic_inc(&c->active);
    spin_unlock_irqrestore(&sb_mapping_lock, flags);
    return c;
}

void exit_ssb(struct saved_sb *c) {
    // The decrement orders the count before the test of the queue, as a
    // waiter queues itself before it tests the count.
    if (atomic_dec_and_test(&c->active) && waitqueue_active(&ssb_idle_wait))
        wake_up_all(&ssb_idle_wait);
}

void hash_ssb(struct saved_sb *c) {
    unsigned long flags;

    spin_lock_irqsave(&sb_mapping_lock, flags);
    if (list_empty(&c->hash_node))
        list_add(&c->hash_node, sb_bucket(c->major, c->first_minor));
    spin_unlock_irqrestore(&sb_mapping_lock, flags);
}

void wait_ssb_idle(struct saved_sb *c) {
    // Each pass of cow_request never waits for this caller.
    wait_event(ssb_idle_wait, atomic_read(&c->active) == 0);
}

void unhash_ssb(struct saved_sb *c) {
    unsigned long flags;

    for (;;) {
        spin_lock_irqsave(&sb_mapping_lock, flags);
        if (atomic_read(&c->active) == 0) {
            list_del_init(&c->hash_node);
            spin_unlock_irqrestore(&sb_mapping_lock, flags);
            return;
        }
        spin_unlock_irqrestore(&sb_mapping_lock, flags);
        wait_ssb_idle(c);
    }
}
