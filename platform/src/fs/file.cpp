#include "platform/fs.h"
#include "platform/fdtable.h"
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

} // namespace

struct file *alloc_file(struct inode *inode, const struct file_operations *fops,
                        unsigned int flags) {
    struct file *file = new struct file();
    file->f_op = fops;
    file->f_inode = inode;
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
    might_sleep();
    const struct file_operations *fops = file->f_op;
    if (fops && fops->release)
        fops->release(file->f_inode, file);
    if (fops)
        module_put(fops->owner);
    delete file;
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
