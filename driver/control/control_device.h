// SPDX-License-Identifier: GPL-2.0
// The control character device: it carries commands and counts its openers.
#pragma once

#include "platform/fs.h"

extern const struct file_operations cow_file_opts;

int cow_open(struct inode *inode, struct file *file);
// Runs once per open file, after its last descriptor is closed; duplicated or inherited
// descriptors count as one opener.
int cow_release(struct inode *inode, struct file *file);
ssize_t cow_read(struct file *file, char __user *buf, size_t count, loff_t *pos);
ssize_t cow_write(struct file *file, const char __user *buf, size_t count, loff_t *pos);
__poll_t cow_poll(struct file *file, struct poll_table_struct *wait);
int cow_mmap(struct file *file, struct vm_area_struct *vma);
// Passes cmd and arg on unchanged; cow_ioctl checks CAP_SYS_ADMIN on each call, before it
// dispatches.
long cow_ioctl_unlocked(struct file *file, unsigned int cmd, unsigned long arg);
