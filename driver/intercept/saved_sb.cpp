// SPDX-License-Identifier: GPL-2.0
// The life of saved submit_bio containers, and the routine a request that the
// interception lets through is handed to.
#include "driver/intercept/saved_sb.h"

#include "driver/control/kernel_functions.h"
#include "driver/common/log.h"
#include "platform/slab.h"

// The table size the allocation failure reports: that of the kernel the
// driver is written for. A kernel with a larger table gets a copy of its own
// size all the same (sizeof).
#define FOPS_LOG_SIZE 144UL

struct saved_sb *get_ssb(struct gendisk *disk) {
    struct saved_sb *c = find_ssb(disk);

    if (c) {
        atomic_inc(&c->refs);
        return c;
    }
    if (!disk)
        return nullptr;
    c = (struct saved_sb *)kzalloc(sizeof(*c), GFP_KERNEL);
    if (!c) {
        vsk_err("failed to allocate saved_sb, size: %lu.", (unsigned long)sizeof(*c));
        return nullptr;
    }
    c->fops = (struct block_device_operations *)kzalloc(sizeof(*c->fops), GFP_KERNEL);
    if (!c->fops) {
        vsk_err("failed to allocate fops for saved_sb, size: %lu.", FOPS_LOG_SIZE);
        kfree(c);
        return nullptr;
    }
    atomic_set(&c->mapped, 0);
    atomic_set(&c->refs, 1);
    atomic_set(&c->active, 0);
    c->table_out = false;
    c->table_seen = false;
    c->major = (u32)disk->major;
    c->first_minor = (u32)disk->first_minor;
    // An empty link marks a container outside the hash.
    INIT_LIST_HEAD(&c->hash_node);
    return c;
}

void grab_ssb(struct saved_sb *c) {
    atomic_inc(&c->refs);
}

void put_ssb(struct saved_sb *c) {
    if (!atomic_dec_and_test(&c->refs))
        return;
    if (atomic_read(&c->mapped) > 0) {
        // The disk may still dispatch through its table.
        vsk_err("Freeing of saved submit_bio while mapped present is not allowed!");
        return;
    }
    // The disk may still load the table, or its address: the container stays
    // hashed until a mapping takes it up again or the unload frees it.
    if (c->table_out || c->table_seen)
        return;
    kfree(c->fops);
    kfree(c);
}

void inc_mapped(struct saved_sb *c) {
    if (c)
        atomic_inc(&c->mapped);
}

bool ssb_multi_queue(struct saved_sb *c) {
    const struct block_device_operations *orig = READ_ONCE(c->orig_fops);

    return !orig || !READ_ONCE(orig->submit_bio);
}

void (*ssb_orig_routine(struct saved_sb *c))(struct bio *) {
    const struct block_device_operations *orig = READ_ONCE(c->orig_fops);
    void (*routine)(struct bio *) = orig ? READ_ONCE(orig->submit_bio) : nullptr;

    // A multi-queue disk's own table has no routine: its requests go to the
    // block layer's path, whose address user space supplies.
    if (!routine)
        routine = READ_ONCE(default_request_fn);
    return routine;
}

void (*get_orig_sb(struct gendisk *disk))(struct bio *) {
    struct saved_sb *c;

    if (!disk) {
        vsk_err("submit_bio undefined for null disk!");
        return nullptr;
    }
    c = find_ssb(disk);
    if (!c) {
        vsk_err("Could not find saved submit_bio for device (%d,%d)", disk->major,
                disk->first_minor);
        return nullptr;
    }
    return ssb_orig_routine(c);
}
