// SPDX-License-Identifier: GPL-2.0
#include "driver/intercept/cow_threads.h"

#include "driver/common/globals.h"
#include "platform/sched.h"
#include "platform/slab.h"

// Caller holds cow_thread_lock. Does not sleep.
static struct cow_pid *find_cow_pid(pid_t pid) {
    struct cow_pid *entry;

    list_for_each_entry(entry, &cow_pids_list, link) {
        if (entry->pid == pid)
            return entry;
    }
    return nullptr;
}

int add_cow_thread(void) {
    struct cow_pid *entry;
    unsigned long flags;

    // Allocated before the lock: the lock is taken on every intercepted write.
    entry = (struct cow_pid *)kmalloc(sizeof(*entry), GFP_KERNEL);
    if (!entry)
        return 1;
    entry->pid = current->pid;

    spin_lock_irqsave(&cow_thread_lock, flags);
    // Search and insertion share one lock hold, so an id never gets two entries; a repeated call
    // frees its spare entry and still returns 0.
    if (find_cow_pid(entry->pid)) {
        spin_unlock_irqrestore(&cow_thread_lock, flags);
        kfree(entry);
        return 0;
    }
    list_add_tail(&entry->link, &cow_pids_list);
    spin_unlock_irqrestore(&cow_thread_lock, flags);
    return 0;
}

void remove_cow_thread(void) {
    struct cow_pid *entry, *next;
    pid_t pid = current->pid;
    unsigned long flags;
    LIST_HEAD(gone);

    spin_lock_irqsave(&cow_thread_lock, flags);
    // The safe walk fetches next before the entry moves; a plain walk would follow the moved link
    // into gone and miss its end.
    list_for_each_entry_safe(entry, next, &cow_pids_list, link) {
        if (entry->pid == pid)
            list_move_tail(&entry->link, &gone);
    }
    spin_unlock_irqrestore(&cow_thread_lock, flags);

    // Freed outside the lock, which stays as short as the walk.
    list_for_each_entry_safe(entry, next, &gone, link) {
        list_del(&entry->link);
        kfree(entry);
    }
}

int is_cow_thread(void) {
    pid_t pid = current->pid;
    unsigned long flags;
    int found;

    spin_lock_irqsave(&cow_thread_lock, flags);
    // Reduced to 0 or 1 under the lock, so no entry pointer outlives it.
    found = find_cow_pid(pid) != nullptr;
    spin_unlock_irqrestore(&cow_thread_lock, flags);
    return found;
}
