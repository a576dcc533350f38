// SPDX-License-Identifier: GPL-2.0
// Who holds snapshot devices open: one record per process and snapshotted
// device, so that a refused stop can name the holders in the log.
#include "driver/snapdev/clone.h"

#include "driver/common/log.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/string.h"

struct device_user *device_users_head;
DEFINE_SPINLOCK(device_users_lock);
atomic_t device_users_count;

// The record of (dev, pid), or NULL. Caller holds device_users_lock.
static struct device_user *find_device_user(u32 dev, s32 pid, struct device_user ***link) {
    struct device_user **pos;

    for (pos = &device_users_head; *pos; pos = &(*pos)->next) {
        if ((*pos)->dev == dev && (*pos)->pid == pid) {
            if (link)
                *link = pos;
            return *pos;
        }
    }
    return nullptr;
}

void inc_device_users(u32 dev) {
    struct device_user *fresh = (struct device_user *)kzalloc(sizeof(*fresh), GFP_KERNEL);
    struct device_user *found;
    unsigned long flags;

    if (!fresh) {
        vsk_err("Could not create device_user for user: %d,%d,%s", MINOR(dev), current->pid,
                current->comm);
        return;
    }
    atomic_inc(&device_users_count);
    spin_lock_irqsave(&device_users_lock, flags);
    found = find_device_user(dev, current->pid, nullptr);
    if (found) {
        found->count++;
        spin_unlock_irqrestore(&device_users_lock, flags);
        kfree(fresh);
        return;
    }
    fresh->dev = dev;
    fresh->pid = current->pid;
    strscpy(fresh->comm, current->comm, sizeof(fresh->comm));
    fresh->count = 1;
    fresh->next = device_users_head;
    device_users_head = fresh;
    spin_unlock_irqrestore(&device_users_lock, flags);
}

// The count follows the records: a close whose open could not be recorded
// finds no record and leaves the count alone, so it never goes below the
// number of records the print buffer must hold.
void dec_device_users(u32 dev) {
    struct device_user *found, **link = nullptr;
    struct device_user *gone = nullptr;
    unsigned long flags;

    spin_lock_irqsave(&device_users_lock, flags);
    found = find_device_user(dev, current->pid, &link);
    if (found) {
        atomic_dec(&device_users_count);
        if (--found->count == 0) {
            *link = found->next;
            gone = found;
        }
    }
    spin_unlock_irqrestore(&device_users_lock, flags);
    kfree(gone);
}

void kprint_device_users(u32 dev) {
    int n = atomic_read(&device_users_count);
    struct device_user *copies, *pos;
    unsigned long flags;
    int copied = 0;

    (void)dev; // every device's holders are listed
    if (n <= 0)
        return;
    copies = (struct device_user *)kmalloc_array((size_t)n, sizeof(*copies), GFP_KERNEL);
    if (!copies) {
        vsk_err("Could not allocate buffer to print device users!");
        return;
    }
    spin_lock_irqsave(&device_users_lock, flags);
    for (pos = device_users_head; pos && copied < n; pos = pos->next)
        copies[copied++] = *pos;
    spin_unlock_irqrestore(&device_users_lock, flags);

    while (copied-- > 0) {
        pos = &copies[copied];
        vsk_info("DEVICE USER: %d,%d,%s : %llu", MINOR(pos->dev), pos->pid, pos->comm,
                 (unsigned long long)pos->count);
    }
    kfree(copies);
}
