// SPDX-License-Identifier: GPL-2.0
// The windows of the IO thread's buffer: consecutive writes collect in a
// window and reach the file as one transfer; a file read always fills a whole
// window so that the following pieces of the range need no file IO.
#include "driver/store/user_buffer.h"

#include "driver/common/log.h"
#include "platform/mm.h"
#include "platform/uaccess.h"

// The piece's bytes in its page, or NULL when the page has no address. Does not sleep.
static char *bvec_kaddr(const struct bio_vec *bvec) {
    char *base = (char *)page_address(bvec->bv_page);

    return base ? base + bvec->bv_offset : nullptr;
}

static char __user *ub_at(const struct user_buffer *ub, loff_t pos) {
    return (char __user *)ub->address + (pos - (ub->end - ub->fill));
}

int flush_ub(struct file *file, struct user_buffer *ub, int reset) {
    long fill = ub->fill;
    long ret;

    if (!ub->dirty || fill == 0)
        return 0;
    ret = buf_to_file_f_op(1, file, ub->address, ub->end - fill, fill, fill);
    ub->dirty = 0;
    if (ret != fill) {
        // What the window held is lost; keeping it would serve bytes the file lacks.
        reset_ub(ub);
        return -1;
    }
    if (reset)
        reset_ub(ub);
    return (int)ret;
}

int populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, long needed) {
    long ret;

    if (flush_ub(file, ub, 1) < 0)
        return -1;
    // The read overwrites the window whatever it brings back.
    reset_ub(ub);
    ret = buf_to_file_f_op(0, file, ub->address, pos, ub->size, needed);
    if (ret < needed)
        return -1;
    ub->fill = (s32)ret;
    ub->end = pos + ret;
    return (int)ret;
}

// Whether a piece of len bytes at pos extends the window's valid range without
// a gap and fits its capacity. Does not sleep.
static bool ub_joins(const struct user_buffer *ub, loff_t pos, long len) {
    s64 start = ub->end - ub->fill;

    return start <= pos && pos <= ub->end && pos + len <= ub->end + ((s64)ub->size - ub->fill);
}

int bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                        loff_t pos) {
    long len = bvec->bv_len;
    char __user *target = (char __user *)ub->address;
    const char *src;
    s64 overlap = 0;

    if (ub->fill != 0 && ub_joins(ub, pos, len)) {
        target = ub_at(ub, pos);
        overlap = ub->end - pos;
    } else if (ub->fill != 0) {
        if (ub->dirty && flush_ub(file, ub, 1) < 0)
            return -1;
        reset_ub(ub);
    }
    if (len == 0)
        return 0;

    src = bvec_kaddr(bvec);
    if (!src || copy_to_user(target, src, len)) {
        vsk_err("Error copying %ld bytes to user space at address %p! PAGE_SIZE(%ld)", len, target,
                (long)PAGE_SIZE);
        return 0;
    }
    ub->dirty = 1;
    if (pos + len > ub->end) {
        ub->fill = (s32)(ub->fill + len - overlap);
        ub->end = pos + len;
    }
    // A full window goes to the file at once and stays as a clean copy.
    if (ub->fill != 0 && (u32)ub->fill == ub->size && flush_ub(file, ub, 0) < 0)
        return -1;
    return (int)len;
}

int bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                       loff_t pos) {
    long len = bvec->bv_len;
    char __user *source;
    char *dst;

    if (!ub_holds(ub, pos, len)) {
        if (populate_ub(file, ub, pos, len) < 0)
            return -1;
        if (!ub_holds(ub, pos, len))
            return 0;
    }
    source = ub_at(ub, pos);
    dst = bvec_kaddr(bvec);
    if (!dst || copy_from_user(dst, source, len)) {
        vsk_err("Error copying %ld bytes from user space at address %p!", len, source);
        return 0;
    }
    return (int)len;
}

int bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                      loff_t pos) {
    int ret;

    if (rw == 1) {
        ret = bvec_buffered_write(file, ub, bvec, pos);
        if (ret > 0)
            return ret;
        vsk_err("An error occurred while writing to backing buffer!");
        return 0;
    }
    if (rw == 0) {
        ret = bvec_buffered_read(file, ub, bvec, pos);
        if (ret > 0)
            return ret;
        vsk_err("An error occurred while reading from backing buffer!");
        return 0;
    }
    vsk_err("I/O on file was not a READ or a WRITE!");
    return (int)bvec->bv_len;
}
