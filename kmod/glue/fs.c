// SPDX-License-Identifier: GPL-2.0
// Files, descriptors, character devices, super block freezing, user IO
// iterators and kiocbs.
#include <linux/fdtable.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/ioprio.h>
#include <linux/poll.h>
#include <linux/uio.h>

#include "glue.h"

struct file *kg_fget(unsigned int fd) {
    return fget(fd);
}

void kg_fput(struct file *file) {
    fput(file);
}

struct file *kg_get_file(struct file *f) {
    return get_file(f);
}

// This kernel's no_llseek is NULL (a file without llseek cannot seek); as a
// method it is a seek that always fails the same way.
long long kg_no_llseek(struct file *file, long long offset, int whence) {
    return -ESPIPE;
}

long long kg_noop_llseek(struct file *file, long long offset, int whence) {
    return noop_llseek(file, offset, whence);
}

int kg_nonseekable_open(struct inode *inode, struct file *filp) {
    return nonseekable_open(inode, filp);
}

void kg_poll_wait(struct file *filp, struct wait_queue_head *wait_address,
                  struct poll_table_struct *p) {
    poll_wait(filp, wait_address, p);
}

int kg_register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                       const char *name, const struct file_operations *fops) {
    return __register_chrdev(major, baseminor, count, name, fops);
}

void kg_unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                          const char *name) {
    __unregister_chrdev(major, baseminor, count, name);
}

int kg_get_unused_fd_flags(unsigned int flags) {
    return get_unused_fd_flags(flags);
}

void kg_put_unused_fd(unsigned int fd) {
    put_unused_fd(fd);
}

void kg_fd_install(unsigned int fd, struct file *file) {
    fd_install(fd, file);
}

int kg_close_fd(unsigned int fd) {
    return close_fd(fd);
}

void kg_sb_start_write(struct super_block *sb) {
    sb_start_write(sb);
}

void kg_sb_end_write(struct super_block *sb) {
    sb_end_write(sb);
}

// who is the C++ side's enum freeze_holder, whose values are this kernel's
// where it has one (platform/fs.h checks them); older kernels have one
// freezer only.
int kg_freeze_super(struct super_block *sb, int who) {
#if VSK_API_FS_HOLDER
    return freeze_super(sb, (enum freeze_holder)who);
#else
    (void)who;
    return freeze_super(sb);
#endif
}

int kg_thaw_super(struct super_block *sb, int who) {
#if VSK_API_FS_HOLDER
    return thaw_super(sb, (enum freeze_holder)who);
#else
    (void)who;
    return thaw_super(sb);
#endif
}

void kg_iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                      unsigned long nr_segs, size_t count) {
    iov_iter_init(i, direction, iov, nr_segs, count);
}

size_t kg_copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i) {
    return copy_to_iter(addr, bytes, i);
}

size_t kg_copy_from_iter(void *addr, size_t bytes, struct iov_iter *i) {
    return copy_from_iter(addr, bytes, i);
}

void kg_iov_iter_advance(struct iov_iter *i, size_t bytes) {
    iov_iter_advance(i, bytes);
}

int kg_get_current_ioprio(void) {
    return get_current_ioprio();
}

void kg_init_sync_kiocb(struct kiocb *kiocb, struct file *filp) {
    init_sync_kiocb(kiocb, filp);
}
