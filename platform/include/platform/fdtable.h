/* SPDX-License-Identifier: GPL-2.0 */
// Descriptor tables. One per process, shared by its threads.
#pragma once

#include "platform/types.h"
#include "platform/spinlock.h"

struct file;

#define NR_OPEN_MAX 1024
#define BITS_PER_LONG 64

struct files_struct {
    spinlock_t file_lock; // guards fd[] and open_fds[]
    struct file *fd[NR_OPEN_MAX];
    unsigned long open_fds[NR_OPEN_MAX / BITS_PER_LONG]; // reserved or installed
};

// Reserves the lowest free descriptor of the calling process; -EMFILE when full.
int get_unused_fd_flags(unsigned int flags);
// Gives back a reserved descriptor that was never installed.
void put_unused_fd(unsigned int fd);
// Installs file at a reserved descriptor; the table takes over the caller's reference.
void fd_install(unsigned int fd, struct file *file);
// Removes fd from the table and drops its reference; -EBADF when not open.
int close_fd(unsigned int fd);
