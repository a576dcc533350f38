// SPDX-License-Identifier: GPL-2.0
#include "driver/session/session.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "platform/blkdev.h"
#include "platform/rcupdate.h"
#include "platform/slab.h"
#include "platform/string.h"

struct cow_session *alloc_cow_session(void) {
    struct cow_session *cs = (struct cow_session *)kzalloc(sizeof(*cs), GFP_KERNEL);

    if (!cs)
        return nullptr;
    // Usable by the holders' counting from the start; the list link is set
    // when the session is listed.
    spin_lock_init(&cs->users_lock);
    lockdep_set_rank(&cs->users_lock, RANK_LEAF);
    for (int i = 0; i < SESSION_BLOCK_WAIT_QUEUES; i++)
        init_waitqueue_head(&cs->block_wait[i]);
    return cs;
}

wait_queue_head_t *block_wait_queue(struct cow_session *cs, u64 block) {
    return &cs->block_wait[block % SESSION_BLOCK_WAIT_QUEUES];
}

// Under the queue's lock, which orders it after a waiter's queuing: a waiter
// queued before the bit or state changed is woken, one queued after sees it.
static void wake_queue(wait_queue_head_t *queue) {
    wake_up_all(queue);
}

void wake_block_waiters(struct cow_session *cs, u64 block, u64 count) {
    if (count >= SESSION_BLOCK_WAIT_QUEUES) {
        wake_all_block_waiters(cs);
        return;
    }
    for (u64 i = 0; i < count; i++)
        wake_queue(block_wait_queue(cs, block + i));
}

void wake_all_block_waiters(struct cow_session *cs) {
    for (int i = 0; i < SESSION_BLOCK_WAIT_QUEUES; i++)
        wake_queue(&cs->block_wait[i]);
}

struct cow_session *get_cow_session_by_id(s32 id) {
    struct cow_session *cs;

    list_for_each_entry(cs, &session_list_head, list) {
        if (cs->session_id == id)
            return cs;
    }
    return nullptr;
}

// The write's first sector, already absolute on the disk, lies inside the
// session's partition, both ends included; a failed or stopping session
// sees nothing. Does not sleep.
static bool session_sees_write(struct cow_session *cs, struct gendisk *disk, sector_t sector,
                               sector_t end) {
    sector_t start = cs->bdev->bd_start_sect;

    if (MAJOR(cs->dev) != (unsigned int)disk->major)
        return false;
    if (cs->disk_first_minor != (u32)disk->first_minor)
        return false;
    // A write of the whole disk that begins before the partition and runs
    // into it overwrites the partition's first blocks too.
    if (sector > start + cs->bdev->bd_nr_sectors || (sector < start && end <= start))
        return false;
    return is_valid_session(cs);
}

// A node of cs from the caller's slots while any is free, else allocated.
static struct session_node *take_session_node(struct cow_session *cs,
                                              struct session_node_slots *slots) {
    struct session_node *node;

    if (!slots || slots->used == SESSION_NODE_SLOTS)
        return get_session_node(cs);
    node = &slots->node[slots->used++];
    inc_users(cs);
    node->cs = cs;
    return node;
}

u64 get_cow_sessions_in(struct bio *bio, struct list_head *head, struct session_node_slots *slots) {
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    sector_t sector = bio->bi_iter.bi_sector;
    sector_t end = bio_end_sector(bio);
    struct session_node *node;
    struct cow_session *cs;
    u64 count = 0;

    list_for_each_entry(cs, &session_list_head, list) {
        if (!session_sees_write(cs, disk, sector, end))
            continue;
        node = take_session_node(cs, slots);
        if (!node) {
            vsk_err("Could not allocate session node!");
            // Unheld, the session would let this write overwrite a block it
            // never saved; failing it keeps the snapshot from lying.
            invalidate_session(cs, VSK_REASON_COW_REQ_SESSION_NODE);
            continue;
        }
        list_add_tail(&node->list, head);
        count++;
    }
    return count;
}

bool get_ready_cow_sessions(struct bio *bio, struct list_head *head,
                            struct session_node_slots *slots,
                            bool (*ready)(struct cow_session *, struct bio *)) {
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    sector_t sector = bio->bi_iter.bi_sector;
    sector_t end = bio_end_sector(bio);
    struct cow_session *cs;
    bool all = true;

    // Records are freed only after a grace period once unlinked, and a stop
    // waits for one before it counts the holders (stop_session.cpp).
    rcu_read_lock();
    list_for_each_entry_rcu(cs, &session_list_head, list) {
        if (!session_sees_write(cs, disk, sector, end))
            continue;
        if (slots->used == SESSION_NODE_SLOTS || !ready(cs, bio)) {
            all = false;
            break;
        }
        list_add_tail(&take_session_node(cs, slots)->list, head);
    }
    rcu_read_unlock();
    // A write that no session sees takes the lock as before: whoever holds
    // it still keeps out every write of a device without a session.
    if (!all || !slots->used) {
        put_cow_sessions_in(head, slots);
        return false;
    }
    return true;
}

u64 get_cow_sessions(struct bio *bio, struct list_head *head) {
    return get_cow_sessions_in(bio, head, nullptr);
}

struct session_node *get_session_node(struct cow_session *cs) {
    struct session_node *node;

    // Inside the submission of a write: no IO of our own to reclaim memory.
    node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
    if (!node)
        node = (struct session_node *)kmalloc(sizeof(*node), GFP_NOIO);
    if (!node)
        return nullptr;
    inc_users(cs);
    node->cs = cs;
    return node;
}

void put_session_node(struct session_node *node) {
    dec_users(node->cs);
    node->cs = nullptr;
    kfree(node);
}

static bool is_slot_node(struct session_node *node, struct session_node_slots *slots) {
    return slots && node >= &slots->node[0] && node < &slots->node[SESSION_NODE_SLOTS];
}

void put_cow_sessions_in(struct list_head *head, struct session_node_slots *slots) {
    struct session_node *node, *next;

    list_for_each_entry_safe(node, next, head, list) {
        list_del(&node->list);
        if (!is_slot_node(node, slots)) {
            put_session_node(node);
            continue;
        }
        dec_users(node->cs);
        node->cs = nullptr;
    }
    if (slots)
        slots->used = 0;
}

void put_cow_sessions(struct list_head *head) {
    put_cow_sessions_in(head, nullptr);
}

void inc_users(struct cow_session *cs) {
    unsigned long flags;

    spin_lock_irqsave(&cs->users_lock, flags);
    cs->users++;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

void dec_users(struct cow_session *cs) {
    unsigned long flags;

    spin_lock_irqsave(&cs->users_lock, flags);
    if (cs->users > 0)
        cs->users--;
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

u64 get_users(struct cow_session *cs) {
    unsigned long flags;
    u64 users_now;

    spin_lock_irqsave(&cs->users_lock, flags);
    users_now = cs->users;
    spin_unlock_irqrestore(&cs->users_lock, flags);
    return users_now;
}

int is_error(struct cow_session *cs) {
    return atomic_read(&cs->error) != 0;
}

int is_shutdown(struct cow_session *cs) {
    return atomic_read(&cs->shutdown) != 0;
}

int is_valid_session(struct cow_session *cs) {
    return !is_shutdown(cs) && !is_error(cs);
}

void invalidate_session(struct cow_session *cs, const char *reason) {
    unsigned long flags;

    if (!cs || atomic_read(&cs->error))
        return;
    // Invalidations meet under users_lock, so the first one alone writes the
    // text and the first reason stays however many failures follow. The text
    // is complete before error is raised: whoever sees the error sees all of
    // its reason.
    spin_lock_irqsave(&cs->users_lock, flags);
    if (!atomic_read(&cs->error)) {
        if (cs->error_msg)
            strncpy(cs->error_msg, reason, SESSION_ERROR_MSG_LEN);
        atomic_set(&cs->error, 1);
    }
    spin_unlock_irqrestore(&cs->users_lock, flags);
    // A failed session holds no write back.
    wake_all_block_waiters(cs);
}

bool fail_session_if_device_gone(struct cow_session *cs) {
    if (atomic_read(&cs->error) || !cs->bdev || disk_live(cs->bdev->bd_disk))
        return false;
    vsk_err("the snapshotted device (%d,%d) of session vsk%d is gone; the session fails.",
            cs->dev >> 20, cs->dev & 0xfffff, cs->session_id);
    invalidate_session(cs, VSK_REASON_DEVICE_GONE);
    return true;
}

void get_session_error(struct cow_session *cs, char *out) {
    unsigned long flags;

    spin_lock_irqsave(&cs->users_lock, flags);
    if (atomic_read(&cs->error) && cs->error_msg)
        memcpy(out, cs->error_msg, SESSION_ERROR_MSG_LEN);
    else
        memset(out, 0, SESSION_ERROR_MSG_LEN);
    spin_unlock_irqrestore(&cs->users_lock, flags);
}

s64 calcTimeDiff(const struct timespec64 *start, const struct timespec64 *end,
                 struct timespec64 *out) {
    s64 sec = end->tv_sec - start->tv_sec;
    s64 nsec = (s64)end->tv_nsec - (s64)start->tv_nsec;

    if (nsec < 0) {
        nsec += NSEC_PER_SEC;
        sec -= 1;
    }
    out->tv_sec = sec;
    out->tv_nsec = (long)nsec;
    return nsec;
}
