// SPDX-License-Identifier: GPL-2.0
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/fs.h"
#include "platform/fdtable.h"
#include "platform/sched.h"
#include "platform/model/tasks.h"
#include "fs/fdtable_internal.h"
#include "platform/module.h"
#include "platform/context.h"
#include "platform/model/files.h"

namespace {

fmode_t mode_from_flags(unsigned int flags) {
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return FMODE_READ;
    case O_WRONLY:
        return FMODE_WRITE;
    default:
        return FMODE_READ | FMODE_WRITE;
    }
}

// The final release of a file. May sleep.
void release_file(struct file *file) {
    might_sleep();
    const struct file_operations *fops = file->f_op;
    if (fops && fops->release)
        fops->release(file->f_inode, file);
    if (fops)
        module_put(fops->owner);
    delete file;
}

// A user task's system-call nesting and the releases its calls left to run
// when the outermost one returns.
thread_local int syscall_depth;
thread_local std::vector<struct file *> task_work;

// Releases left by kernel threads and interrupts, run by one worker.
struct delayed_fput {
    std::mutex lock; // guards files and started
    std::condition_variable work;
    std::deque<struct file *> files;
    bool started = false;
};

// Never destroyed: its worker waits on it until the process ends, and
// destroying a condition variable with a waiter blocks the exit.
delayed_fput &delayed() {
    static delayed_fput *d = new delayed_fput;
    return *d;
}

void delayed_fput_loop() {
    delayed_fput &d = delayed();
    std::unique_lock<std::mutex> lk(d.lock);
    for (;;) {
        d.work.wait(lk, [&d] { return !d.files.empty(); });
        struct file *file = d.files.front();
        d.files.pop_front();
        lk.unlock();
        release_file(file);
        lk.lock();
    }
}

void schedule_delayed_fput(struct file *file) {
    delayed_fput &d = delayed();
    bool start;
    {
        std::lock_guard<std::mutex> g(d.lock);
        d.files.push_back(file);
        start = !d.started;
        d.started = true;
    }
    // Never joined: the kernel's worker, it lives as long as the model.
    if (start)
        platform_start_kthread("kworker/fput", delayed_fput_loop);
    d.work.notify_one();
}

} // namespace

void syscall_enter(void) {
    syscall_depth++;
}

void syscall_exit(void) {
    if (--syscall_depth > 0)
        return;
    // Releases may drop further files; those run in the same pass.
    while (!task_work.empty()) {
        std::vector<struct file *> files;
        files.swap(task_work);
        for (struct file *file : files)
            release_file(file);
    }
}

struct file *alloc_file(struct inode *inode, const struct file_operations *fops,
                        unsigned int flags) {
    struct file *file = new struct file();
    file->f_op = fops;
    file->f_inode = inode;
    file->f_mapping = inode ? inode->i_mapping : nullptr;
    file->f_flags = flags;
    file->f_mode = mode_from_flags(flags) | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    atomic_long_set(&file->f_count, 1);
    return file;
}

void free_file_unopened(struct file *file) {
    delete file;
}

int install_file(struct file *file) {
    int fd = get_unused_fd_flags(file->f_flags);
    if (fd < 0)
        return fd;
    fd_install((unsigned int)fd, file);
    return fd;
}

void fput(struct file *file) {
    if (!atomic_long_dec_and_test(&file->f_count))
        return;
    if (in_interrupt() || (current->flags & PF_KTHREAD)) {
        schedule_delayed_fput(file);
        return;
    }
    if (syscall_depth > 0) {
        task_work.push_back(file);
        return;
    }
    release_file(file);
}

void __fput_sync(struct file *file) {
    if (atomic_long_dec_and_test(&file->f_count))
        release_file(file);
}

loff_t no_llseek(struct file *file, loff_t offset, int whence) {
    (void)file;
    (void)offset;
    (void)whence;
    return -ESPIPE;
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence) {
    (void)offset;
    (void)whence;
    return file->f_pos;
}

int nonseekable_open(struct inode *inode, struct file *filp) {
    (void)inode;
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}
