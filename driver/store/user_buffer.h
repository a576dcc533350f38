// SPDX-License-Identifier: GPL-2.0
// Transfers between kernel pages, the IO thread's user buffer and the backing
// file. Everything here runs on the IO thread, in its own process: the user
// addresses are valid only there. No lock is taken; file operations may sleep.
#pragma once

#include "platform/bio.h"
#include "platform/types.h"

struct file;
struct kiocb;

// One window of the IO thread's buffer, staging one gap-free range of the
// backing file: file bytes [end - fill, end) live at address .. address + fill.
struct user_buffer {
    void __user *address; // first byte of the window in the thread's address space
    u32 size;             // capacity, bytes
    s32 fill;             // valid bytes from address on; 0 = holds nothing
    u32 dirty;            // valid bytes not yet written to the file
    s64 end;              // file offset just past the last valid byte
};

// Empties the window: nothing valid, nothing dirty. Does not sleep.
static inline void reset_ub(struct user_buffer *ub) {
    ub->fill = 0;
    ub->end = 0;
    ub->dirty = 0;
}

// True when the window's valid bytes and [pos, pos + len) share a byte. Does not sleep.
static inline bool ub_overlaps(const struct user_buffer *ub, s64 pos, s64 len) {
    return ub->fill != 0 && len > 0 && pos < ub->end && ub->end - ub->fill < pos + len;
}

// True when [pos, pos + len) lies wholly inside the valid bytes. Does not sleep.
static inline bool ub_holds(const struct user_buffer *ub, s64 pos, s64 len) {
    return ub->fill != 0 && ub->end - ub->fill <= pos && pos + len <= ub->end;
}

// One file transfer of len bytes at pos through the file's own methods (plain
// first, then the iterator method). The byte count when len, or at least
// `needed` and at most len, bytes moved; else 0 after one log line. May sleep.
long buf_to_file_f_op(int write, struct file *file, void __user *buf, loff_t pos, long len,
                      long needed);
// The iterator methods with a one-segment user vector; *pos advances when the
// result is positive. May sleep.
long write_iter(struct file *file, void __user *buf, long len, loff_t *pos);
long read_iter(struct file *file, void __user *buf, long len, loff_t *pos);
// A zeroed synchronous kiocb for file with the calling task's IO priority (the
// platform default when no priority lookup was supplied). Does not sleep.
void init_sync_kiocb_wrapper(struct kiocb *kiocb, struct file *file);
// Drops the IO thread's file reference; NULL does nothing. May sleep.
void kernel_close_file(struct file *file);

// Stages a piece bound for file position pos in the window. len on success; 0
// for an empty piece or a failed copy; -1 when a needed flush failed. May sleep.
int bvec_buffered_write(struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                        loff_t pos);
// Fills a piece from file position pos through the window. len on success; 0
// when the copy into the page failed; -1 when a flush or the file read failed.
// May sleep.
int bvec_buffered_read(struct file *file, struct user_buffer *ub, struct bio_vec *bvec, loff_t pos);
// 0 when the window is clean or empty; else fill when all of it reached the
// file, -1 otherwise (the window is then reset). With reset the window is
// emptied after a good flush, else it stays a clean copy. May sleep.
int flush_ub(struct file *file, struct user_buffer *ub, int reset);
// Flushes (with reset), then reads size bytes at pos into the window: the byte
// count read, or -1 when the flush failed or fewer than needed came. May sleep.
int populate_ub(struct file *file, struct user_buffer *ub, loff_t pos, long needed);
// Direction 1 stages a write, 0 serves a read; the byte count (> 0), or 0
// after a log line. Any other direction is logged and reported as done. May sleep.
int bvec_to_file_f_op(int rw, struct file *file, struct user_buffer *ub, struct bio_vec *bvec,
                      loff_t pos);
