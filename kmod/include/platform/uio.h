/* SPDX-License-Identifier: GPL-2.0 */
// User IO vectors, iterators and IO control blocks: the kernel's records,
// handed to the kernel's file methods as they are.
#pragma once

#include "platform/types.h"

// Describes one read or write for the kernel's file methods: iovec names the user buffers,
// iov_iter tracks progress through them, and kiocb carries the file, position and flags. A caller
// prepares the kiocb with init_sync_kiocb and the iterator with iov_iter_init before handing both
// on.
struct file;

struct iovec {
    void __user *iov_base;
    size_t iov_len;
};
KL_RECORD(struct iovec, iovec);
KL_CHECK(struct iovec, iovec, iov_base);
KL_CHECK(struct iovec, iovec, iov_len);

#define ITER_DEST KC_ITER_DEST
#define ITER_SOURCE KC_ITER_SOURCE

// Set up by iov_iter_init only; the count is the one field read here.
struct alignas(KALIGN_iov_iter) iov_iter {
    KL_FIRST(iov_iter, data_source)
    bool data_source;
    KL_GAP(iov_iter, data_source, iov_offset)
    size_t iov_offset;
    KL_GAP(iov_iter, iov_offset, count)
    size_t count; // bytes left
    KL_GAP(iov_iter, count, nr_segs)
    unsigned long nr_segs;
    KL_TAIL(iov_iter, nr_segs)
};
KL_RECORD(struct iov_iter, iov_iter);
KL_CHECK(struct iov_iter, iov_iter, data_source);
KL_CHECK(struct iov_iter, iov_iter, iov_offset);
KL_CHECK(struct iov_iter, iov_iter, count);
KL_CHECK(struct iov_iter, iov_iter, nr_segs);

// ITER_DEST means the buffers receive data, as in a read; ITER_SOURCE means they supply it. The
// iterator keeps a pointer to the iov array, which must outlive it.
static inline void iov_iter_init(struct iov_iter *i, unsigned int direction,
                                 const struct iovec *iov, unsigned long nr_segs, size_t count) {
    kg_iov_iter_init(i, direction, iov, nr_segs, count);
}
static inline size_t iov_iter_count(const struct iov_iter *i) {
    return i->count;
}
// Returns the bytes copied and advances the iterator by as many; a short count means a fault or a
// full iterator. copy_to_user instead returns the bytes not copied.
static inline size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i) {
    return kg_copy_to_iter(addr, bytes, i);
}
static inline size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i) {
    return kg_copy_from_iter(addr, bytes, i);
}
static inline void iov_iter_advance(struct iov_iter *i, size_t bytes) {
    kg_iov_iter_advance(i, bytes);
}

#define IOPRIO_CLASS_SHIFT KC_IOPRIO_CLASS_SHIFT
#define IOPRIO_CLASS_NONE KC_IOPRIO_CLASS_NONE
#define IOPRIO_CLASS_RT KC_IOPRIO_CLASS_RT
#define IOPRIO_CLASS_BE KC_IOPRIO_CLASS_BE
#define IOPRIO_CLASS_IDLE KC_IOPRIO_CLASS_IDLE
#define IOPRIO_BE_NORM KC_IOPRIO_BE_NORM
// Puts the class above the level: with the kernel's shift of 13, best effort (2) at level 4 gives
// 2 << 13 | 4 = 16388.
#define IOPRIO_PRIO_VALUE(cls, data) ((u16)(((cls) << IOPRIO_CLASS_SHIFT) | (data)))
#define IOPRIO_DEFAULT KC_IOPRIO_DEFAULT

struct alignas(KALIGN_kiocb) kiocb {
    KL_FIRST(kiocb, ki_filp)
    struct file *ki_filp;
    KL_GAP(kiocb, ki_filp, ki_pos)
    loff_t ki_pos;
    // NULL marks a synchronous request; otherwise it is called when the IO ends.
    KL_GAP(kiocb, ki_pos, ki_complete)
    void (*ki_complete)(struct kiocb *iocb, long ret);
    // Renamed because private is a C++ keyword.
    KL_GAP(kiocb, ki_complete, private_data)
    void *private_data; // the kernel's kiocb->private
    KL_GAP(kiocb, private_data, ki_flags)
    int ki_flags;
    KL_GAP(kiocb, ki_flags, ki_ioprio)
    u16 ki_ioprio;
    KL_TAIL(kiocb, ki_ioprio)
};
KL_RECORD(struct kiocb, kiocb);
KL_CHECK(struct kiocb, kiocb, ki_filp);
KL_CHECK(struct kiocb, kiocb, ki_pos);
KL_CHECK(struct kiocb, kiocb, ki_complete);
KL_CHECK(struct kiocb, kiocb, private_data);
KL_CHECK(struct kiocb, kiocb, ki_flags);
KL_CHECK(struct kiocb, kiocb, ki_ioprio);

static inline int get_current_ioprio(void) {
    return kg_get_current_ioprio();
}
// Resets the whole record, taking the flags from filp and the priority from the current task, so
// set ki_pos afterwards.
static inline void init_sync_kiocb(struct kiocb *kiocb, struct file *filp) {
    kg_init_sync_kiocb(kiocb, filp);
}
