#include "driver/intercept/change_records.h"

#include "driver/control/globals.h"
#include "driver/session/cts.h"

static void free_change_record(struct change_record *record) {
    if (record_cache)
        kmem_cache_free(record_cache, record);
    else
        kfree(record);
}

static void wake_record_readers(void) {
    atomic_inc(&record_list_unblock);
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
            record->cts->error = 1;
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
