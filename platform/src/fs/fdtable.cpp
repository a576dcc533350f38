// SPDX-License-Identifier: GPL-2.0
#include "platform/fdtable.h"
#include "platform/fs.h"
#include "platform/sched.h"
#include "fs/fdtable_internal.h"

namespace {

// Manages a task's descriptors in two steps: a bit in open_fds reserves a number, and a pointer in
// fd makes the file visible. Between get_unused_fd_flags and fd_install the number is taken, yet
// fget still returns nullptr for it. Closing clears both under file_lock, and the file is put
// after the lock is dropped.
bool fd_reserved(const files_struct *files, unsigned int fd) {
    return (files->open_fds[fd / BITS_PER_LONG] >> (fd % BITS_PER_LONG)) & 1;
}

void set_reserved(files_struct *files, unsigned int fd, bool on) {
    // With 64-bit longs, fd 70 is bit 6 of word 1.
    unsigned long bit = 1UL << (fd % BITS_PER_LONG);
    if (on)
        files->open_fds[fd / BITS_PER_LONG] |= bit;
    else
        files->open_fds[fd / BITS_PER_LONG] &= ~bit;
}

// Unlinks fd and returns its file (nullptr when none); the caller puts it.
struct file *pick_file(files_struct *files, unsigned int fd) {
    if (fd >= NR_OPEN_MAX)
        return nullptr;
    spin_lock(&files->file_lock);
    struct file *file = files->fd[fd];
    if (file) {
        files->fd[fd] = nullptr;
        set_reserved(files, fd, false);
    }
    spin_unlock(&files->file_lock);
    return file;
}

} // namespace

struct files_struct *files_alloc(void) {
    files_struct *files = new files_struct();
    spin_lock_init(&files->file_lock);
    return files;
}

void files_close_all(struct files_struct *files) {
    for (unsigned int fd = 0; fd < NR_OPEN_MAX; fd++)
        if (struct file *file = pick_file(files, fd))
            fput(file);
}

// Puts no files, so files_close_all must run first or their references are lost.
void files_free(struct files_struct *files) {
    delete files;
}

int get_unused_fd_flags(unsigned int flags) {
    (void)flags;
    files_struct *files = current->files;
    int fd = -EMFILE;
    spin_lock(&files->file_lock);
    // The lowest free number wins: with 0, 1 and 3 reserved, the result is 2.
    for (unsigned int i = 0; i < NR_OPEN_MAX; i++) {
        if (!fd_reserved(files, i)) {
            set_reserved(files, i, true);
            fd = (int)i;
            break;
        }
    }
    spin_unlock(&files->file_lock);
    return fd;
}

// For a number reserved but never installed: the fd slot is left untouched.
void put_unused_fd(unsigned int fd) {
    files_struct *files = current->files;
    if (fd >= NR_OPEN_MAX)
        return;
    spin_lock(&files->file_lock);
    set_reserved(files, fd, false);
    spin_unlock(&files->file_lock);
}

// The table takes over the caller's reference, which close_fd later puts. fd must come from
// get_unused_fd_flags, as its range is not checked here.
void fd_install(unsigned int fd, struct file *file) {
    files_struct *files = current->files;
    spin_lock(&files->file_lock);
    files->fd[fd] = file;
    spin_unlock(&files->file_lock);
}

int close_fd(unsigned int fd) {
    struct file *file = pick_file(current->files, fd);
    if (!file)
        return -EBADF;
    fput(file);
    return 0;
}

struct file *fget(unsigned int fd) {
    files_struct *files = current->files;
    if (fd >= NR_OPEN_MAX)
        return nullptr;
    spin_lock(&files->file_lock);
    struct file *file = files->fd[fd];
    // The reference is taken under the lock, so a concurrent close_fd cannot drop the last one
    // first. The caller must fput the result.
    if (file)
        get_file(file);
    spin_unlock(&files->file_lock);
    return file;
}
