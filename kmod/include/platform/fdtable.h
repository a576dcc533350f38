/* SPDX-License-Identifier: GPL-2.0 */
// Descriptor tables of the calling process: the kernel's.
#pragma once

#include "platform/types.h"

// Reserves, fills and closes descriptor numbers through the kernel; a reserved number ends in
// fd_install or, on failure, in put_unused_fd.
struct file;
struct files_struct;

static inline int get_unused_fd_flags(unsigned int flags) {
    return kg_get_unused_fd_flags(flags);
}
static inline void put_unused_fd(unsigned int fd) {
    kg_put_unused_fd(fd);
}
static inline void fd_install(unsigned int fd, struct file *file) {
    kg_fd_install(fd, file);
}
static inline int close_fd(unsigned int fd) {
    return kg_close_fd(fd);
}
