// SPDX-License-Identifier: GPL-2.0
#include "driver/control/control_device.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/intercept/change_records.h"
#include "driver/session/cts.h"
#include "platform/module.h"

int cow_open(struct inode *, struct file *) {
    atomic_inc(&users);
    return 0;
}

// With the last handle gone nobody collects change records any more, so the
// change tracking they stand for can no longer be trusted.
int cow_release(struct inode *, struct file *) {
    // Decrement and test are one atomic step, so when two handles close together just one sees
    // zero: from 2, the first gets 1 and returns, the second gets 0 and cleans up.
    if (atomic_dec_return(&users) != 0)
        return 0;
    clear_all_cts();
    safe_flush_changed_records();
    return 0;
}

ssize_t cow_read(struct file *, char __user *, size_t, loff_t *) {
    return 0;
}

ssize_t cow_write(struct file *, const char __user *, size_t, loff_t *) {
    return 0;
}

__poll_t cow_poll(struct file *, struct poll_table_struct *) {
    return 0;
}

int cow_mmap(struct file *, struct vm_area_struct *) {
    return 0;
}

// The int result widens to long with its sign kept, so -EPERM stays negative.
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg) {
    return (long)cow_ioctl(nullptr, file, cmd, arg);
}

const struct file_operations cow_file_opts = {
    .owner = THIS_MODULE,
    .read = cow_read,
    .write = cow_write,
    .poll = cow_poll,
    .unlocked_ioctl = cow_ioctl_unlocked,
    .mmap = cow_mmap,
    .open = cow_open,
    .release = cow_release,
};
