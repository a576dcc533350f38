// SPDX-License-Identifier: GPL-2.0
// User IO vectors and synchronous IO control blocks. The user side of every
// copy goes through copy_to_user / copy_from_user, so unmapped user memory
// ends a copy early instead of faulting the host.
#include "platform/uio.h"
#include "platform/uaccess.h"
#include "platform/sched.h"
#include "platform/fs.h"

namespace {

// Skips segments that are used up, so __iov points at the one with bytes left.
void skip_empty_segments(struct iov_iter *i) {
    while (i->nr_segs && i->iov_offset >= i->__iov->iov_len) {
        i->iov_offset = 0;
        i->__iov++;
        i->nr_segs--;
    }
}

enum class copy_dir { to_user, from_user };

// Copies up to bytes between kernel memory and the iterator's segments,
// advancing it by what was copied. Stops at the first user fault. May sleep.
size_t iter_copy(copy_dir dir, char *kernel, size_t bytes, struct iov_iter *i) {
    size_t done = 0;
    if (bytes > i->count)
        bytes = i->count;
    while (done < bytes) {
        skip_empty_segments(i);
        if (!i->nr_segs)
            break;
        char __user *user = (char __user *)i->__iov->iov_base + i->iov_offset;
        size_t chunk = i->__iov->iov_len - i->iov_offset;
        if (chunk > bytes - done)
            chunk = bytes - done;
        unsigned long left = dir == copy_dir::to_user ? copy_to_user(user, kernel + done, chunk)
                                                      : copy_from_user(kernel + done, user, chunk);
        size_t moved = chunk - left;
        done += moved;
        i->iov_offset += moved;
        i->count -= moved;
        if (left)
            break;
    }
    return done;
}

} // namespace

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count) {
    i->data_source = direction == ITER_SOURCE;
    i->iov_offset = 0;
    i->__iov = iov;
    i->nr_segs = nr_segs;
    i->count = count;
}

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i) {
    if (i->data_source)
        return 0; // a source iterator cannot receive data
    return iter_copy(copy_dir::to_user, (char *)addr, bytes, i);
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i) {
    if (!i->data_source)
        return 0;
    return iter_copy(copy_dir::from_user, (char *)addr, bytes, i);
}

void iov_iter_advance(struct iov_iter *i, size_t bytes) {
    if (bytes > i->count)
        bytes = i->count;
    i->count -= bytes;
    while (bytes) {
        skip_empty_segments(i);
        if (!i->nr_segs)
            break;
        size_t chunk = i->__iov->iov_len - i->iov_offset;
        if (chunk > bytes)
            chunk = bytes;
        i->iov_offset += chunk;
        bytes -= chunk;
    }
}

int get_current_ioprio(void) {
    int prio = current->ioprio;
    return prio ? prio : IOPRIO_DEFAULT;
}

void init_sync_kiocb(struct kiocb *kiocb, struct file *filp) {
    *kiocb = {};
    kiocb->ki_filp = filp;
    kiocb->ki_pos = filp->f_pos;
    kiocb->ki_flags = filp->f_iocb_flags;
    kiocb->ki_ioprio = (u16)get_current_ioprio();
}
