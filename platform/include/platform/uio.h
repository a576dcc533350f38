/* SPDX-License-Identifier: GPL-2.0 */
// User IO vectors, iterators over them, and IO control blocks for the
// iterator methods of files.
#pragma once

#include "platform/types.h"

#include <sys/uio.h>

struct file;

// struct iovec is the host's: the same two fields as the kernel's.

#define ITER_DEST 0   // the iterator receives data (a read)
#define ITER_SOURCE 1 // the iterator supplies data (a write)

struct iov_iter {
    bool data_source;  // ITER_SOURCE
    size_t iov_offset; // bytes consumed in the current segment
    const struct iovec *__iov;
    unsigned long nr_segs;
    size_t count; // bytes left
};

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count);
static inline size_t iov_iter_count(const struct iov_iter *i) {
    return i->count;
}
// Copies between kernel memory and the user segments; returns bytes copied.
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
// Consumes bytes (at most the count left) without copying. Does not sleep.
void iov_iter_advance(struct iov_iter *i, size_t bytes);

#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_CLASS_NONE 0
#define IOPRIO_CLASS_RT 1
#define IOPRIO_CLASS_BE 2
#define IOPRIO_CLASS_IDLE 3
#define IOPRIO_BE_NORM 4
#define IOPRIO_PRIO_VALUE(cls, data) ((u16)(((cls) << IOPRIO_CLASS_SHIFT) | (data)))
#define IOPRIO_DEFAULT IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0)

struct kiocb {
    struct file *ki_filp;
    loff_t ki_pos;
    void (*ki_complete)(struct kiocb *iocb, long ret);
    void *private_data;
    int ki_flags;
    u16 ki_ioprio;
};

// The calling task's IO priority: its own when one was set, else IOPRIO_DEFAULT.
int get_current_ioprio(void);

// A synchronous kiocb at the file's position, with the calling task's priority.
void init_sync_kiocb(struct kiocb *kiocb, struct file *filp);
