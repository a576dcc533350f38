// SPDX-License-Identifier: GPL-2.0
// Single transfers between the IO thread's user buffer and the backing file,
// through the file's own methods, exactly as a read or write system call of
// that process would make them.
#include "driver/store/user_buffer.h"

#include "driver/control/kernel_functions.h"
#include "driver/common/log.h"
#include "platform/fs.h"
#include "platform/sched.h"
#include "platform/uio.h"

// The transfer carries the IO thread's own priority, as the kernel's
// init_sync_kiocb gives it. Without the function command 45 hands in (6.12
// has no __get_task_ioprio symbol, so the command accepts none there),
// get_current_ioprio is the same computation for the current task.
void init_sync_kiocb_wrapper(struct kiocb *kiocb, struct file *file) {
    // Loaded once: the address may be replaced while a transfer is built.
    vsk_get_task_ioprio_fn get_ioprio = READ_ONCE(get_task_ioprio_ptr);

    memset(kiocb, 0, sizeof(*kiocb));
    kiocb->ki_filp = file;
    kiocb->ki_flags = file->f_iocb_flags;
    kiocb->ki_ioprio = get_ioprio ? (u16)get_ioprio(current) : (u16)get_current_ioprio();
}

// The kiocb path of both directions. May sleep.
static long iter_transfer(int write, struct file *file, void __user *buf, long len, loff_t *pos) {
    struct iovec iov = {buf, (size_t)len};
    struct iov_iter iter;
    struct kiocb kiocb;
    long ret;

    iov_iter_init(&iter, write ? ITER_SOURCE : ITER_DEST, &iov, 1, (size_t)len);
    init_sync_kiocb_wrapper(&kiocb, file);
    kiocb.ki_pos = *pos;
    if (write)
        ret = file->f_op->write_iter(&kiocb, &iter);
    else
        ret = file->f_op->read_iter(&kiocb, &iter);
    if (ret > 0)
        *pos = kiocb.ki_pos;
    return ret;
}

long write_iter(struct file *file, void __user *buf, long len, loff_t *pos) {
    return iter_transfer(1, file, buf, len, pos);
}

long read_iter(struct file *file, void __user *buf, long len, loff_t *pos) {
    return iter_transfer(0, file, buf, len, pos);
}

// The file's write method, plain first; -EIO when it has none. Inside the
// file system's freeze protection, as a write system call is: a freeze of the
// backing file's file system waits for this write, and this write waits for
// its thaw. May sleep.
static long file_write(struct file *file, void __user *buf, long len, loff_t *pos) {
    const struct file_operations *fop = file->f_op;
    long ret = -EIO;

    if (!fop->write && !fop->write_iter) {
        vsk_err("I don't know how to write with this file!");
        return ret;
    }
    file_start_write(file);
    if (fop->write)
        ret = fop->write(file, (const char __user *)buf, (size_t)len, pos);
    else
        ret = write_iter(file, buf, len, pos);
    file_end_write(file);
    return ret;
}

// The file's read method, plain first; -EIO when it has none. May sleep.
static long file_read(struct file *file, void __user *buf, long len, loff_t *pos) {
    const struct file_operations *fop = file->f_op;

    if (fop->read)
        return fop->read(file, (char __user *)buf, (size_t)len, pos);
    if (fop->read_iter)
        return read_iter(file, buf, len, pos);
    vsk_err("I don't know how to read with this file!");
    return -EIO;
}

// One line for a transfer that moved neither len nor needed bytes. Does not sleep.
static void log_short_transfer(int write, void __user *buf, loff_t pos, long len, long needed,
                               long ret) {
    unsigned long long offset = (unsigned long long)pos;

    if (write && ret > len)
        vsk_err("An IO error occurred while writing to file: offset %llu, length %ld", offset, len);
    else if (write && ret == -ENOSPC)
        vsk_err("Out of space on file: offset %llu, length %ld", offset, len);
    else if (write)
        vsk_err("An error occurred while writing to file: offset %llu, length %ld, got %ld @ %p",
                offset, len, ret, buf);
    else if (ret > len)
        vsk_err("An IO error occurred while reading from file: offset %llu, length %ld\n, "
                "needed %ld, got %ld",
                offset, len, needed, ret);
    else
        vsk_err("An error occurred while reading from file: offset %llu, length %ld, got %ld, "
                "needed %ld",
                offset, len, ret, needed);
}

long buf_to_file_f_op(int write, struct file *file, void __user *buf, loff_t pos, long len,
                      long needed) {
    // The method advances this copy only; the caller's position stays.
    loff_t lpos = pos;
    long ret;

    if (!file) {
        vsk_err_nolf("An IO error occurred: file no longer exists.");
        return 0;
    }
    ret = write ? file_write(file, buf, len, &lpos) : file_read(file, buf, len, &lpos);
    // More than was asked for is no count to trust: the caller would take a
    // window larger than the buffer it handed over.
    if (ret == len || (ret >= needed && ret <= len))
        return ret;
    log_short_transfer(write, buf, lpos, len, needed, ret);
    return 0;
}

void kernel_close_file(struct file *file) {
    if (file)
        fput(file);
}
