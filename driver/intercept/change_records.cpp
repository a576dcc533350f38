// SPDX-License-Identifier: GPL-2.0
// Change records: made for every recorded write, queued for the agent, and
// discarded when nobody can collect them any more.
#include "driver/intercept/change_records.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/change_records_internal.h"
#include "driver/session/cts.h"
#include "platform/blkdev.h"
#include "platform/mm.h"
#include "platform/string.h"

atomic_t record_wait_want = ATOMIC_INIT(RECORD_WAIT_NONE);

unsigned int max_change_records;

int change_record_bound(void) {
    // What one record takes in its cache (hardware-cache aligned).
    const u64 record_bytes = (sizeof(struct change_record) + 63) / 64 * 64;
    u64 bound = READ_ONCE(max_change_records);

    if (!bound) {
        bound = (u64)totalram_pages() * PAGE_SIZE / 64 / record_bytes;
        bound = bound < 65536 ? 65536 : bound;
    }
    return bound > 0x7fffffff ? 0x7fffffff : (int)bound;
}

void free_change_record(struct change_record *record) {
    if (record_cache)
        kmem_cache_free(record_cache, record);
    else
        kfree(record);
}

// Tried twice; never sleeps, since writers may hold the session list lock.
static struct change_record *alloc_change_record(void) {
    struct change_record *record = nullptr;

    for (int attempt = 0; attempt < 2 && !record; attempt++) {
        if (record_cache)
            record = (struct change_record *)kmem_cache_alloc(record_cache, GFP_ATOMIC);
        else
            record = (struct change_record *)kmalloc(sizeof(*record), GFP_ATOMIC);
    }
    return record;
}

// The part of a write of the disk that lies on the tracked device, in the
// device's own sectors: a write of the whole disk may begin before a
// partition or run past its end. Does not sleep.
static void clip_to_device(struct change_record *record, struct cts_session *cts, u64 sector) {
    u64 first = cts->start_sect, past = cts->start_sect + cts->nr_sects;
    u64 end = sector + record->sectors;

    sector = sector < first ? first : (sector > past ? past : sector);
    end = end > past ? past : (end < sector ? sector : end);
    record->sector = sector - first;
    record->sectors = end - sector;
}

// The record's device numbers and first sector, by where the write went.
static void fill_change_record(struct change_record *record, struct cts_session *cts,
                               struct bio *bio, int origin) {
    u64 size = bio->bi_iter.bi_size;

    memset(record, 0, sizeof(*record));
    record->sectors = (size + SECTOR_SIZE - 1) / SECTOR_SIZE;
    if (origin == 0) {
        // The write path sees the sector on the whole disk.
        record->major = MAJOR(cts->dev);
        record->minor = MINOR(cts->dev);
        clip_to_device(record, cts, bio->bi_iter.bi_sector);
    } else {
        record->major = (u64)bio->bi_bdev->bd_disk->major;
        record->minor = (u64)bio->bi_bdev->bd_disk->first_minor;
        record->sector = bio->bi_iter.bi_sector;
    }
    record->cts = cts;
}

// Moves every queued record to discarded and marks the sessions they belong
// to failed: their tracking now misses those writes. record_list_lock held;
// returns how many.
static int discard_queued_records(struct list_head *discarded) {
    struct change_record *record;
    int n = 0;

    list_splice_init(&record_list, discarded);
    list_for_each_entry(record, discarded, link) {
        if (record->cts)
            WRITE_ONCE(record->cts->error, 1);
        atomic_dec(&record_list_lenght);
        n++;
    }
    return n;
}

static void free_record_list(struct list_head *records) {
    struct change_record *record, *next;

    list_for_each_entry_safe(record, next, records, link) {
        list_del(&record->link);
        free_change_record(record);
    }
}

// The queue is at its bound (nobody fetches, or not fast enough): rather than
// grow without end, every queued record is discarded with this write's, and
// the tracking of their devices fails. The agent learns it from the next
// retrieval's tracking_ok; each device's next snapshot with change tracking
// starts it again. Called with record_list_lock held, which it releases
// (flags as saved by the caller). Does not sleep.
static void overflow_change_records(struct change_record *record, int bound, unsigned long flags) {
    LIST_HEAD(discarded);
    int n = discard_queued_records(&discarded);

    WRITE_ONCE(record->cts->error, 1);
    spin_unlock_irqrestore(&record_list_lock, flags);

    vsk_err("change record queue reached its bound of %d records: change tracking failed, %d "
            "records discarded",
            bound, n + 1);
    wake_record_readers();
    free_record_list(&discarded);
    free_change_record(record);
}

void record_change(struct cts_session *cts, struct bio *bio, int origin) {
    struct change_record *record;
    unsigned long flags;
    int bound, length;

    if (!cts)
        return;
    if (READ_ONCE(cts->error)) {
        vsk_err("%s Error!", "record_change");
        return;
    }
    record = alloc_change_record();
    if (!record) {
        vsk_err("%s Error!", "record_change");
        // A write without its record leaves a hole the agent cannot see.
        cts_set_error(cts);
        return;
    }
    fill_change_record(record, cts, bio, origin);
    bound = change_record_bound();

    spin_lock_irqsave(&record_list_lock, flags);
    if (atomic_read(&record_list_lenght) >= bound) {
        overflow_change_records(record, bound, flags);
        return;
    }
    list_add_tail(&record->link, &record_list);
    length = atomic_inc_return(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);
    // Outside record_list_lock, which every recorded write takes: the queue
    // has a lock of its own. The length was raised (a full barrier) before
    // the wish is read, as a waiter lowers its wish before it reads the
    // length, so one of them sees the other. Every waiter is woken and tests
    // its own condition again, lowering the wish anew.
    if (length < atomic_read(&record_wait_want))
        return;
    atomic_set(&record_wait_want, RECORD_WAIT_NONE);
    wake_up_interruptible(&record_list_wait_queue);
}

void wake_record_readers(void) {
    atomic_inc(&record_list_unblock);
    // Every waiter is woken: those that wait on wish anew.
    atomic_set(&record_wait_want, RECORD_WAIT_NONE);
    wake_up_interruptible(&record_list_wait_queue);
}

void safe_flush_changed_records(void) {
    LIST_HEAD(discarded);
    unsigned long flags;

    spin_lock_irqsave(&record_list_lock, flags);
    discard_queued_records(&discarded);
    spin_unlock_irqrestore(&record_list_lock, flags);

    wake_record_readers();
    free_record_list(&discarded);
}

void shutdown_flush_changed_recores(void) {
    struct change_record *record, *next;
    unsigned long flags;

    wake_record_readers();
    spin_lock_irqsave(&record_list_lock, flags);
    list_for_each_entry_safe(record, next, &record_list, link) {
        list_del(&record->link);
        free_change_record(record);
        atomic_dec(&record_list_lenght);
    }
    spin_unlock_irqrestore(&record_list_lock, flags);
}
