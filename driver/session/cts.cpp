// SPDX-License-Identifier: GPL-2.0
#include "driver/session/cts.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/saved_sb.h"
#include "driver/session/session.h"
#include "platform/blkdev.h"
#include "platform/rcupdate.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/string.h"

struct cts_session *alloc_cts_session(void) {
    return (struct cts_session *)kzalloc(sizeof(struct cts_session), GFP_KERNEL);
}

void populate_cts_cs(struct cow_session *cs, struct cts_session *cts) {
    if (!cs || !cts)
        return;
    cts->dev = cs->dev;
    cts->disk_major = cs->disk_major;
    cts->disk_first_minor = cs->disk_first_minor;
    cts->start_sect = cs->bdev->bd_start_sect;
    cts->nr_sects = cs->bdev->bd_nr_sectors;
    WRITE_ONCE(cts->error, 0);
    cts->started = 0;
}

struct cts_session *get_cts_session_cs(struct cow_session *cs) {
    struct cts_session *cts;

    list_for_each_entry(cts, &ct_list_head, list) {
        if (cts->disk_major == cs->disk_major && cts->disk_first_minor == cs->disk_first_minor &&
            cts->start_sect == cs->bdev->bd_start_sect && cts->nr_sects == cs->bdev->bd_nr_sectors)
            return cts;
    }
    return nullptr;
}

static bool cts_on_disk(struct cts_session *cts, struct gendisk *disk) {
    return cts->disk_major == (u32)disk->major && cts->disk_first_minor == (u32)disk->first_minor;
}

// The write's sectors, a remainder counting as one more. Does not sleep.
static u64 write_sectors(struct bio *bio) {
    return ((u64)bio->bi_iter.bi_size + SECTOR_SIZE - 1) / SECTOR_SIZE;
}

// The tracked extent holds part of the write, whose sectors are absolute on
// the disk; an empty write (a flush) lies at its sector only. A write of the
// whole disk may begin before the extent and run into it. Does not sleep.
static bool cts_holds_write(struct cts_session *cts, u64 sector, u64 end) {
    u64 past = cts->start_sect + cts->nr_sects;

    if (sector == end)
        return sector >= cts->start_sect && sector < past;
    return sector < past && end > cts->start_sect;
}

// From the entry after pos, the first trusted CTS of the disk whose extent
// holds part of the write. A CTS in error records nothing and is passed
// over. Does not sleep.
static struct cts_session *cts_for_write_from(struct list_head *pos, struct bio *bio) {
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    u64 sector = bio->bi_iter.bi_sector;
    u64 end = sector + write_sectors(bio);

    for (pos = list_next_rcu(pos); pos != &ct_list_head; pos = list_next_rcu(pos)) {
        struct cts_session *cts = list_entry(pos, struct cts_session, list);

        if (cts_on_disk(cts, disk) && cts_holds_write(cts, sector, end) && !READ_ONCE(cts->error))
            return cts;
    }
    return nullptr;
}

struct cts_session *get_cts_session_bio(struct bio *bio) {
    return cts_for_write_from(&ct_list_head, bio);
}

struct cts_session *next_cts_session_bio(struct bio *bio, struct cts_session *after) {
    return cts_for_write_from(&after->list, bio);
}

void start_cts(struct cts_session *cts) {
    if (cts->started)
        return;
    list_add_tail_rcu(&cts->list, &ct_list_head);
    cts->started = 1;
}

void cts_set_error(struct cts_session *cts) {
    if (!cts)
        return;
    vsk_info("CTS has been disabled %d.%d[%llu+%llu]", cts->disk_major, cts->disk_first_minor,
             (unsigned long long)cts->start_sect, (unsigned long long)cts->nr_sects);
    WRITE_ONCE(cts->error, 1);
}

void cts_clear_error(struct cts_session *cts) {
    if (cts)
        WRITE_ONCE(cts->error, 0);
}

int any_cts_has_error(void) {
    struct cts_session *cts;
    int found = 0;

    down(&session_list_lock);
    list_for_each_entry(cts, &ct_list_head, list) {
        if (cts->started && READ_ONCE(cts->error)) {
            found = 1;
            break;
        }
    }
    up(&session_list_lock);
    return found;
}

void error_all_cts(void) {
    struct cts_session *cts;

    down(&session_list_lock);
    list_for_each_entry(cts, &ct_list_head, list) {
        if (cts->started)
            cts_set_error(cts);
    }
    up(&session_list_lock);
}

// Nobody is left to collect change records, so what the change tracking of
// each running snapshot session holds can no longer be trusted.
void clear_all_cts(void) {
    struct cow_session *cs;

    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        if (cs->cts)
            WRITE_ONCE(cs->cts->error, 1);
    }
    up(&session_list_lock);
}

// The sessions leave the list under the lock but are unmapped outside it:
// the last unmapping waits for the writes inside the interception, and those
// may be waiting for this very lock.
void unmap_all_cts(struct list_head *ending) {
    struct list_head *first, *last = nullptr;
    struct cts_session *cts;

    down(&session_list_lock);
    first = list_detach_rcu(&ct_list_head, &last);
    up(&session_list_lock);
    // Writes record for their trackers inside read-side sections and may
    // still be walking the detached entries or recording for them: they are
    // relinked, and later freed, once those sections are over.
    if (first) {
        synchronize_rcu();
        list_attach_detached(first, last, ending);
    }

    list_for_each_entry(cts, ending, list) {
        if (cts->ssb && atomic_read(&cts->mapped)) {
            unset_sb(cts->ssb);
            atomic_set(&cts->mapped, 0);
        }
    }
}

void free_unmapped_cts(struct list_head *ending) {
    struct cts_session *cts, *next;

    list_for_each_entry_safe(cts, next, ending, list) {
        list_del(&cts->list);
        if (cts->ssb)
            put_ssb(cts->ssb);
        kfree(cts);
    }
}

int is_tkr_process(void) {
    return strncmp(current->comm, "tkr", 3) == 0;
}

int handle_ioctlErrorCTS(unsigned long) {
    error_all_cts();
    return 0;
}
