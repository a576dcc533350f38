// SPDX-License-Identifier: GPL-2.0
// The agent's retrieval of change records (commands 29 and 42) and the
// command that ends its waits (30).
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/change_records.h"
#include "driver/intercept/change_records_internal.h"
#include "driver/session/cts.h"
#include "platform/slab.h"
#include "platform/string.h"
#include "platform/uaccess.h"

// Writes record as entry i of the caller's array. Does not sleep.
typedef void (*put_entry_fn)(void *entries, int i, const struct change_record *record);

static void put_cru_entry(void *entries, int i, const struct change_record *record) {
    struct cru_entry *e = &((struct cru_entry *)entries)[i];

    // The older form has room for the low 16 bits of the numbers only.
    e->major = (u16)record->major;
    e->minor = (u16)record->minor;
    e->sector = record->sector;
    e->sectors = record->sectors;
}

static void put_cru_entry_v2(void *entries, int i, const struct change_record *record) {
    struct cru_entry_v2 *e = &((struct cru_entry_v2 *)entries)[i];

    e->major = record->major;
    e->minor = record->minor;
    e->sector = record->sector;
    e->sectors = record->sectors;
}

// Lowers the wish of waiting retrievals to count. Does not sleep.
static void wish_for_records(int count) {
    int want = atomic_read(&record_wait_want);

    while (count < want) {
        int seen = atomic_cmpxchg(&record_wait_want, want, count);

        if (seen == want)
            break;
        want = seen;
    }
}

static bool enough_records(int count) {
    return atomic_read(&record_list_lenght) >= count || atomic_read(&record_list_unblock) != 0;
}

// The condition a queued waiter tests. One that must wait on makes its wish
// known, ordered before the length is read again, so that the record that
// meets it wakes it; one whose records are there wishes nothing, which would
// only wake the others early.
static bool wished_records_there(int count) {
    if (enough_records(count))
        return true;
    wish_for_records(count);
    smp_mb();
    return enough_records(count);
}

// Waits until count records are queued or an unblock came; a signal ends the
// wait early and the retrieval goes on with what is there. May sleep.
static void wait_for_records(int count) {
    if (!enough_records(count))
        (void)wait_event_interruptible(record_list_wait_queue, wished_records_there(count));
    atomic_set(&record_list_unblock, 0);
}

// Moves up to req->count records, oldest first, into entries. Returns how
// many; fills tracking_ok and remaining. May sleep.
static int take_changed_records(struct crr *req, void *entries, put_entry_fn put) {
    struct change_record *record, *next;
    unsigned long flags;
    int taken = 0;

    wait_for_records(req->count);
    req->tracking_ok = any_cts_has_error() ? 0 : 1;

    spin_lock_irqsave(&record_list_lock, flags);
    list_for_each_entry_safe(record, next, &record_list, link) {
        if (taken >= req->count)
            break;
        list_del(&record->link);
        if (READ_ONCE(record->cts->error) == 1)
            req->tracking_ok = 0;
        put(entries, taken++, record);
        free_change_record(record);
        atomic_dec(&record_list_lenght);
    }
    req->remaining = atomic_read(&record_list_lenght);
    spin_unlock_irqrestore(&record_list_lock, flags);
    return taken;
}

int ioctl_get_changed_records(struct crr *req, struct cru_entry *entries) {
    return take_changed_records(req, entries, put_cru_entry);
}

int ioctl_get_changed_records_v2(struct crr *req, struct cru_entry_v2 *entries) {
    return take_changed_records(req, entries, put_cru_entry_v2);
}

// The records of a failed copy-out are gone: the agent must learn that the
// changes it holds are incomplete, as after any other loss.
static int copy_out_failed(void *entries) {
    error_all_cts();
    kfree(entries);
    return -1;
}

static int handle_retrieval(unsigned long arg, size_t entry_size, put_entry_fn put) {
    void __user *uarg = (void __user *)arg;
    struct crr req;
    void *entries;
    s64 bytes;
    int n;

    if (copy_from_user(&req, uarg, sizeof(req))) {
        vsk_err("Could not copy request from user space.");
        return -1;
    }
    bytes = (s64)req.count * (s64)entry_size;
    entries =
        (bytes < 0 || (u64)bytes > KMALLOC_MAX_SIZE) ? nullptr : kzalloc((size_t)bytes, GFP_KERNEL);
    if (!entries) {
        vsk_err("Could not allocate cru.");
        return -1;
    }
    n = take_changed_records(&req, entries, put);
    if (copy_to_user(uarg, &req, sizeof(req))) {
        vsk_err("Failed to copy crr to user space, change tracking is now being disabled.");
        return copy_out_failed(entries);
    }
    if (copy_to_user((void __user *)(uintptr_t)req.entries, entries, (size_t)bytes)) {
        vsk_err("failed to copy cru to user space, change tracking is now being disabled.");
        return copy_out_failed(entries);
    }
    kfree(entries);
    return n;
}

int handle_ioctlGetChangedRecords(unsigned long arg) {
    return handle_retrieval(arg, sizeof(struct cru_entry), put_cru_entry);
}

int handle_ioctlGetChangedRecordsV2(unsigned long arg) {
    return handle_retrieval(arg, sizeof(struct cru_entry_v2), put_cru_entry_v2);
}

int handle_ioctlUnblockChangeRecords(unsigned long) {
    wake_record_readers();
    return 0;
}
