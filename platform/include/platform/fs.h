/* SPDX-License-Identifier: GPL-2.0 */
// Files, inodes and file operations, and character device registration.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include "platform/types.h"
#include "platform/atomic.h"

struct module;
struct kiocb;
struct iov_iter;
struct poll_table_struct;
struct vm_area_struct;
struct wait_queue_head;

typedef unsigned int fmode_t;
typedef unsigned short umode_t;
typedef unsigned int __poll_t;

#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_LSEEK ((fmode_t)0x4)
#define FMODE_PREAD ((fmode_t)0x8)
#define FMODE_PWRITE ((fmode_t)0x10)
#define FMODE_EXCL ((fmode_t)0x80)
#define FMODE_NOWAIT ((fmode_t)0x8000000)

#define EPOLLIN ((__poll_t)POLLIN)
#define EPOLLOUT ((__poll_t)POLLOUT)
#define EPOLLERR ((__poll_t)POLLERR)
#define EPOLLHUP ((__poll_t)POLLHUP)
#define EPOLLRDNORM ((__poll_t)POLLRDNORM)
#define EPOLLWRNORM ((__poll_t)POLLWRNORM)
#define DEFAULT_POLLMASK (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM)

#define CHRDEV_MAJOR_MAX 512
#define MAX_LFS_FILESIZE ((loff_t)0x7fffffffffffffffLL)

// The page cache of one file or block device (platform/src/mm/pagecache.cpp).
struct address_space {
    struct inode *host;
    void *a_model; // model: the cache's own state
};

#define S_IMMUTABLE (1 << 3) // i_flags: the file cannot be written, cut or removed

struct inode {
    dev_t i_rdev;         // device number of a device node
    umode_t i_mode;       // S_IFCHR, S_IFBLK, S_IFREG ... and permission bits
    unsigned int i_flags; // S_IMMUTABLE
    loff_t i_size;        // bytes
    unsigned long i_ino;
    struct block_device *i_bdev;     // set on block-device nodes
    struct super_block *i_sb;        // the file system the file lives on; nullptr for none
    struct address_space *i_mapping; // its page cache; nullptr for none
    void *i_private;
};

struct file {
    const struct file_operations *f_op;
    struct inode *f_inode;
    unsigned int f_flags; // O_* given to open
    fmode_t f_mode;       // FMODE_*
    loff_t f_pos;
    atomic_long_t f_count; // references; the last fput releases the file
    int f_iocb_flags;
    struct address_space *f_mapping; // the page cache the file's data goes through, or nullptr
    void *private_data;
    const char *f_path_name; // model: the path it was opened by, or nullptr
    void *f_model;           // model: private state of the file's provider
};

struct file_operations {
    struct module *owner;
    loff_t (*llseek)(struct file *, loff_t, int);
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
    ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
    __poll_t (*poll)(struct file *, struct poll_table_struct *);
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    int (*mmap)(struct file *, struct vm_area_struct *);
    int (*open)(struct inode *, struct file *);
    int (*flush)(struct file *, void *id);
    int (*release)(struct inode *, struct file *);
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
    long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
};

// Only what a driver's mmap entry may look at; the model maps nothing.
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    unsigned long vm_flags;
    unsigned long vm_pgoff; // offset in pages
    struct file *vm_file;
    void *vm_private_data;
};

typedef void (*poll_queue_proc)(struct file *, struct wait_queue_head *,
                                struct poll_table_struct *);
typedef struct poll_table_struct {
    poll_queue_proc _qproc;
    __poll_t _key;
} poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *wait_address,
                             poll_table *p) {
    if (p && p->_qproc && wait_address)
        p->_qproc(filp, wait_address, p);
}

static inline struct inode *file_inode(const struct file *f) {
    return f->f_inode;
}
#define IS_IMMUTABLE(inode) (__atomic_load_n(&(inode)->i_flags, __ATOMIC_RELAXED) & S_IMMUTABLE)
static inline loff_t i_size_read(const struct inode *inode) {
    return __atomic_load_n(&inode->i_size, __ATOMIC_ACQUIRE);
}
static inline unsigned int iminor(const struct inode *inode) {
    return MINOR(inode->i_rdev);
}
static inline unsigned int imajor(const struct inode *inode) {
    return MAJOR(inode->i_rdev);
}

// Takes a reference on the calling process's file at fd; nullptr when fd is not open.
struct file *fget(unsigned int fd);
// Drops a reference. The final release (f_op->release, then f_op->owner
// put) is deferred as on 6.12: a user task's to the end of its system call
// (task work, run before the call returns), a kernel thread's or an
// interrupt's to a worker a moment later. So a kernel path that closes a
// file and then counts its users in the same call still sees the user. A
// user task outside any system call (a test calling kernel code directly)
// releases at once. Does not sleep.
void fput(struct file *file);
// Drops a reference and, when it was the last, releases the file now. May sleep.
void __fput_sync(struct file *file);
static inline struct file *get_file(struct file *f) {
    atomic_long_inc(&f->f_count);
    return f;
}
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
int nonseekable_open(struct inode *inode, struct file *filp);

// Character devices. Registers minors baseminor..baseminor+count-1 of major
// (a free major is chosen when major is 0). Returns 0, or the chosen major,
// or -EBUSY when a minor of the range is taken.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                      const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name);
#include "platform/chrdev.h"

// Super blocks: one per mounted file system.
struct super_block;
struct block_device;
struct sb_writers; // model: the file system's write gate, see sb_start_write

struct super_operations {
    int (*sync_fs)(struct super_block *sb, int wait); // writes back dirty data
    int (*freeze_fs)(struct super_block *sb);         // after writers drained and sync
    int (*unfreeze_fs)(struct super_block *sb);
};

// Freeze levels of a super block.
#define SB_UNFROZEN 0
#define SB_FREEZE_WRITE 1    // new writes wait; writes in flight drain
#define SB_FREEZE_COMPLETE 4 // frozen: drained and synced

enum freeze_holder {
    FREEZE_HOLDER_KERNEL = (1U << 0),
    FREEZE_HOLDER_USERSPACE = (1U << 1),
};

struct super_block {
    dev_t s_dev;
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize; // bytes
    unsigned long s_magic;
    const struct super_operations *s_op;
    struct block_device *s_bdev;
    char s_id[32];                // device name
    void *s_fs_info;              // the file system's own data
    struct sb_writers *s_writers; // model: freeze gate state
};

// Brackets a write of the file system: waits while the file system is
// frozen or freezing, then counts the writer in. May sleep.
void sb_start_write(struct super_block *sb);
// Counts the writer out; the last one out lets a waiting freeze go on. Does not sleep.
void sb_end_write(struct super_block *sb);
// True while the calling task is between sb_start_write and sb_end_write of sb.
bool sb_write_started(const struct super_block *sb);
// The freeze protection of a regular file's file system around a write that
// does not come through write(2) (which takes it itself): sb_start_write and
// sb_end_write of the file's super block; nothing for other files. A write,
// write_iter or fallocate method of a file on a model file system reports a
// bug when its caller holds no protection (lockdep's file_write_started).
// file_start_write may sleep.
void file_start_write(struct file *file);
void file_end_write(struct file *file);
// Blocks new writes, waits for writes in flight, syncs the file system and
// calls freeze_fs. 0, -EBUSY when already frozen, or the sync's error (the
// freeze is then undone). May sleep.
int freeze_super(struct super_block *sb, enum freeze_holder who);
// Lets writers in again; -EINVAL when not frozen. May sleep.
int thaw_super(struct super_block *sb, enum freeze_holder who);
