// Change records: made for every recorded write, queued for the agent, and
// discarded when nobody can collect them any more.
#include "driver/intercept/change_records.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/change_records_internal.h"
#include "driver/session/cts.h"
#include "platform/blkdev.h"
#include "platform/string.h"

atomic_t record_wait_want = ATOMIC_INIT(RECORD_WAIT_NONE);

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

void record_change(struct cts_session *cts, struct bio *bio, int origin) {
    struct change_record *record;
    unsigned long flags;
    int length;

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

    spin_lock_irqsave(&record_list_lock, flags);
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

static void free_record_list(struct list_head *records) {
    struct change_record *record, *next;

    list_for_each_entry_safe(record, next, records, link) {
        list_del(&record->link);
        free_change_record(record);
    }
}

void safe_flush_changed_records(void) {
    LIST_HEAD(discarded);
    struct change_record *record;
    unsigned long flags;

    spin_lock_irqsave(&record_list_lock, flags);
    list_splice_init(&record_list, &discarded);
    list_for_each_entry(record, &discarded, link) {
        if (record->cts)
            WRITE_ONCE(record->cts->error, 1);
        atomic_dec(&record_list_lenght);
    }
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
