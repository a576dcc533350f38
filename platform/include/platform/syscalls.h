/* SPDX-License-Identifier: GPL-2.0 */
// System calls of the calling process. Results as the kernel returns them:
// a value >= 0, or a negative errno.
#pragma once

#include "platform/types.h"

int sys_open(const char *path, unsigned int flags, unsigned short mode = 0);
int sys_close(int fd);
ssize_t sys_read(int fd, void *buf, size_t count);
ssize_t sys_write(int fd, const void *buf, size_t count);
ssize_t sys_pread(int fd, void *buf, size_t count, long long pos);
ssize_t sys_pwrite(int fd, const void *buf, size_t count, long long pos);
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
// The file's fsync method; -EINVAL for a file that has none.
int sys_fsync(int fd);
// The ready mask among events (plus error and hang-up), as poll(2) reports it.
int sys_poll(int fd, short events);
// The result of the file's mmap method; nothing is mapped into the host.
long sys_mmap(int fd, size_t length, int prot, int flags, long long offset);
long long sys_lseek(int fd, long long offset, int whence);
