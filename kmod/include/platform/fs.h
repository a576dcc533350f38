/* SPDX-License-Identifier: GPL-2.0 */
// Files, inodes, file operations, character devices and super blocks: the
// kernel's records, with the fields the driver uses where the kernel has them.
#pragma once

#include "platform/atomic.h"
#include "platform/types.h"

// Lets driver code work on the kernel's own files, inodes and super blocks, with records laid out
// to match and constants taken from KC_ values. Most calls go to kg_ functions, but file_inode,
// iminor and imajor read fields directly and so depend on the layout being right. A character
// device fills a file_operations table, registers it with __register_chrdev and is then entered
// through its methods. References from fget and get_file end with fput, and the start of a write
// under freeze protection is paired with its end.
struct module;
struct kiocb;
struct iov_iter;
struct vm_area_struct;
struct wait_queue_head;

typedef unsigned int fmode_t;
typedef unsigned int __poll_t;

#define FMODE_READ ((fmode_t)KC_FMODE_READ)
#define FMODE_WRITE ((fmode_t)KC_FMODE_WRITE)
#define FMODE_LSEEK ((fmode_t)KC_FMODE_LSEEK)
#define FMODE_PREAD ((fmode_t)KC_FMODE_PREAD)
#define FMODE_PWRITE ((fmode_t)KC_FMODE_PWRITE)
#if !VSK_API_BLK_MODE
// Exists only while VSK_API_BLK_MODE is 0, so code that uses it needs the same condition.
#define FMODE_EXCL ((fmode_t)KC_FMODE_EXCL)
#endif
#define FMODE_NOWAIT ((fmode_t)KC_FMODE_NOWAIT)

#define EPOLLIN ((__poll_t)KC_EPOLLIN)
#define EPOLLOUT ((__poll_t)KC_EPOLLOUT)
#define EPOLLERR ((__poll_t)KC_EPOLLERR)
#define EPOLLHUP ((__poll_t)KC_EPOLLHUP)
#define EPOLLRDNORM ((__poll_t)KC_EPOLLRDNORM)
#define EPOLLWRNORM ((__poll_t)KC_EPOLLWRNORM)
// What the kernel reports for a file whose table has no poll method: readable and writable.
#define DEFAULT_POLLMASK ((__poll_t)KC_DEFAULT_POLLMASK)

#define CHRDEV_MAJOR_MAX KC_CHRDEV_MAJOR_MAX
#define MAX_LFS_FILESIZE ((loff_t)KC_MAX_LFS_FILESIZE)

#define O_RDONLY KC_O_RDONLY
#define O_WRONLY KC_O_WRONLY
#define O_RDWR KC_O_RDWR
#define O_CREAT KC_O_CREAT
#define O_EXCL KC_O_EXCL
#define O_TRUNC KC_O_TRUNC
#define O_APPEND KC_O_APPEND
#define O_NONBLOCK KC_O_NONBLOCK
#define O_DIRECT KC_O_DIRECT
#define O_LARGEFILE KC_O_LARGEFILE
#define O_CLOEXEC KC_O_CLOEXEC
#define S_IFMT KC_S_IFMT
#define S_IFREG KC_S_IFREG
#define S_IFDIR KC_S_IFDIR
#define S_IFCHR KC_S_IFCHR
#define S_IFBLK KC_S_IFBLK
// The type is a code within S_IFMT, not a set of separate flags, so the whole field is compared. A
// block device is 0060000 and a character device 0020000: testing the character bit alone would
// accept both.
#define S_ISREG(m) (((m)&S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m)&S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m)&S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m)&S_IFMT) == S_IFBLK)

#define FALLOC_FL_KEEP_SIZE KC_FALLOC_FL_KEEP_SIZE
// The kernel accepts hole punching only together with FALLOC_FL_KEEP_SIZE.
#define FALLOC_FL_PUNCH_HOLE KC_FALLOC_FL_PUNCH_HOLE
#define FALLOC_FL_ZERO_RANGE KC_FALLOC_FL_ZERO_RANGE

struct alignas(KALIGN_inode) inode {
    KL_FIRST(inode, i_mode)
    umode_t i_mode;
    KL_GAP(inode, i_mode, i_flags)
    unsigned int i_flags; // S_IMMUTABLE
    KL_GAP(inode, i_flags, i_sb)
    struct super_block *i_sb; // the file system the file lives on
    KL_GAP(inode, i_sb, i_ino)
    unsigned long i_ino;
    KL_GAP(inode, i_ino, i_rdev)
    dev_t i_rdev;
    KL_GAP(inode, i_rdev, i_size)
    loff_t i_size;
    KL_GAP(inode, i_size, i_private)
    void *i_private;
    KL_TAIL(inode, i_private)
};
KL_RECORD(struct inode, inode);
KL_CHECK(struct inode, inode, i_mode);
KL_CHECK(struct inode, inode, i_flags);
KL_CHECK(struct inode, inode, i_sb);
KL_CHECK(struct inode, inode, i_ino);
KL_CHECK(struct inode, inode, i_rdev);
KL_CHECK(struct inode, inode, i_size);
KL_CHECK(struct inode, inode, i_private);

struct file_operations;
struct address_space;

// The fields the driver uses; kernels order them differently, so the
// record is laid out from the generated field order (kmod/layout.h).
#define KL_DECL_file_f_iocb_flags unsigned int f_iocb_flags;
#define KL_DECL_file_f_inode struct inode *f_inode;
#define KL_DECL_file_f_op const struct file_operations *f_op;
// The reference count; it is changed through get_file and fput, not directly.
#define KL_DECL_file_f_count atomic_long_t f_count;
#define KL_DECL_file_f_flags unsigned int f_flags; // O_* given to open
#define KL_DECL_file_f_mode fmode_t f_mode;        // FMODE_*
#define KL_DECL_file_f_pos loff_t f_pos;
// Free for the driver's own state, usually set in open and released in release.
#define KL_DECL_file_private_data void *private_data;
#define KL_DECL_file_f_mapping struct address_space *f_mapping; // the file's page cache
// Field order varies with the kernel, so access goes by name and nothing may rely on which field
// comes first.
struct alignas(KALIGN_file) file {
    KL_FIELDS_file;
};
KL_RECORD(struct file, file);
KL_CHECKS_file(struct file);

struct poll_table_struct;

// The methods the driver defines or calls, in the kernel's order and with
// its signatures; the kernel's other methods stay NULL.
struct alignas(KALIGN_file_operations) file_operations {
    // The module the kernel keeps loaded while a file using this table is open.
    KL_FIRST(file_operations, owner)
    struct module *owner;
    KL_GAP(file_operations, owner, llseek)
    loff_t (*llseek)(struct file *, loff_t, int);
    KL_GAP(file_operations, llseek, read)
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    KL_GAP(file_operations, read, write)
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    KL_GAP(file_operations, write, read_iter)
    ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
    KL_GAP(file_operations, read_iter, write_iter)
    ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
    // The method registers its wait queues with poll_wait before it tests for readiness; in the
    // other order a wakeup between the two could be missed.
    KL_GAP(file_operations, write_iter, poll)
    __poll_t (*poll)(struct file *, struct poll_table_struct *);
    KL_GAP(file_operations, poll, unlocked_ioctl)
    long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
    // Entered for 32-bit callers on a 64-bit kernel, where pointers and structure layouts in the
    // argument can differ.
    KL_GAP(file_operations, unlocked_ioctl, compat_ioctl)
    long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
    KL_GAP(file_operations, compat_ioctl, mmap)
    int (*mmap)(struct file *, struct vm_area_struct *);
    KL_GAP(file_operations, mmap, open)
    int (*open)(struct inode *, struct file *);
    // Runs at every close of a descriptor, so possibly several times per open file; release runs
    // once, when the last reference goes.
    KL_GAP(file_operations, open, flush)
    int (*flush)(struct file *, void *id);
    KL_GAP(file_operations, flush, release)
    int (*release)(struct inode *, struct file *);
    // The two offsets bound the range to write out, the end included. A nonzero datasync allows
    // metadata not needed to read the data back to be skipped.
    KL_GAP(file_operations, release, fsync)
    int (*fsync)(struct file *, loff_t, loff_t, int datasync);
    KL_GAP(file_operations, fsync, fallocate)
    long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
    KL_TAIL(file_operations, fallocate)
};
KL_RECORD(struct file_operations, file_operations);
KL_CHECK(struct file_operations, file_operations, owner);
KL_CHECK(struct file_operations, file_operations, llseek);
KL_CHECK(struct file_operations, file_operations, read);
KL_CHECK(struct file_operations, file_operations, write);
KL_CHECK(struct file_operations, file_operations, read_iter);
KL_CHECK(struct file_operations, file_operations, write_iter);
KL_CHECK(struct file_operations, file_operations, poll);
KL_CHECK(struct file_operations, file_operations, unlocked_ioctl);
KL_CHECK(struct file_operations, file_operations, compat_ioctl);
KL_CHECK(struct file_operations, file_operations, mmap);
KL_CHECK(struct file_operations, file_operations, open);
KL_CHECK(struct file_operations, file_operations, flush);
KL_CHECK(struct file_operations, file_operations, release);
KL_CHECK(struct file_operations, file_operations, fsync);
KL_CHECK(struct file_operations, file_operations, fallocate);

typedef struct poll_table_struct poll_table;
// Does not sleep: it only adds the caller to the queue, and the poll core sleeps later.
static inline void poll_wait(struct file *filp, struct wait_queue_head *wait_address,
                             poll_table *p) {
    kg_poll_wait(filp, wait_address, p);
}

static inline struct inode *file_inode(const struct file *f) {
    return f->f_inode;
}
#define S_IMMUTABLE KC_S_IMMUTABLE
#define IS_IMMUTABLE(inode) (READ_ONCE((inode)->i_flags) & S_IMMUTABLE)
// 64-bit: one aligned load, as the kernel's.
static inline loff_t i_size_read(const struct inode *inode) {
    return smp_load_acquire(&inode->i_size);
}
static inline unsigned int iminor(const struct inode *inode) {
    return MINOR(inode->i_rdev);
}
static inline unsigned int imajor(const struct inode *inode) {
    return MAJOR(inode->i_rdev);
}

// Returns NULL when the descriptor is not open; otherwise the caller owns a reference to drop with
// fput.
static inline struct file *fget(unsigned int fd) {
    return kg_fget(fd);
}
static inline void fput(struct file *file) {
    kg_fput(file);
}
// The caller must already hold a reference, as the count is raised on a file that has to be still
// alive.
static inline struct file *get_file(struct file *f) {
    return kg_get_file(f);
}
// Fails with -ESPIPE, whereas noop_llseek succeeds and leaves the position where it was.
static inline loff_t no_llseek(struct file *file, loff_t offset, int whence) {
    return kg_no_llseek(file, offset, whence);
}
static inline loff_t noop_llseek(struct file *file, loff_t offset, int whence) {
    return kg_noop_llseek(file, offset, whence);
}
// Clears the seek, pread and pwrite mode bits and returns 0, so an open method can return its
// result directly.
static inline int nonseekable_open(struct inode *inode, struct file *filp) {
    return kg_nonseekable_open(inode, filp);
}

static inline int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                                    const char *name, const struct file_operations *fops) {
    return kg_register_chrdev(major, baseminor, count, name, fops);
}
static inline void __unregister_chrdev(unsigned int major, unsigned int baseminor,
                                       unsigned int count, const char *name) {
    kg_unregister_chrdev(major, baseminor, count, name);
}
#include "platform/include/platform/chrdev.h"

// Super blocks: one per mounted file system.
struct block_device;
struct super_operations;

// The levels rise as a freeze proceeds, so they can be compared by order.
#define SB_UNFROZEN KC_SB_UNFROZEN
#define SB_FREEZE_WRITE KC_SB_FREEZE_WRITE
#define SB_FREEZE_COMPLETE KC_SB_FREEZE_COMPLETE

// Who holds a freeze. 6.1 knows one kind of freeze and the holder is not
// passed on; newer kernels take it (see docs/kernel-module.md).
enum freeze_holder {
    FREEZE_HOLDER_KERNEL = (1U << 0),
    FREEZE_HOLDER_USERSPACE = (1U << 1),
};
#if VSK_API_FS_HOLDER
// The holder is handed on as a plain int, so the values here must equal the kernel's.
static_assert(FREEZE_HOLDER_KERNEL == KC_FREEZE_HOLDER_KERNEL &&
                  FREEZE_HOLDER_USERSPACE == KC_FREEZE_HOLDER_USERSPACE,
              "freeze holders differ from the kernel's");
#endif

struct alignas(KALIGN_super_block) super_block {
    KL_FIRST(super_block, s_dev)
    dev_t s_dev;
    // The base-2 logarithm of s_blocksize: 12 goes with 4096 bytes.
    KL_GAP(super_block, s_dev, s_blocksize_bits)
    unsigned char s_blocksize_bits;
    KL_GAP(super_block, s_blocksize_bits, s_blocksize)
    unsigned long s_blocksize; // bytes
    KL_GAP(super_block, s_blocksize, s_magic)
    unsigned long s_magic;
    // NULL for a file system that has no block device beneath it.
    KL_GAP(super_block, s_magic, s_bdev)
    struct block_device *s_bdev;
    KL_GAP(super_block, s_bdev, s_fs_info)
    void *s_fs_info;
    KL_GAP(super_block, s_fs_info, s_id)
    char s_id[32]; // device name
    KL_TAIL(super_block, s_id)
};
KL_RECORD(struct super_block, super_block);
KL_CHECK(struct super_block, super_block, s_dev);
KL_CHECK(struct super_block, super_block, s_blocksize_bits);
KL_CHECK(struct super_block, super_block, s_blocksize);
KL_CHECK(struct super_block, super_block, s_magic);
KL_CHECK(struct super_block, super_block, s_bdev);
KL_CHECK(struct super_block, super_block, s_id);
KL_CHECK(struct super_block, super_block, s_fs_info);

// Sleeps while the file system is frozen, and holds off a new freeze until sb_end_write.
static inline void sb_start_write(struct super_block *sb) {
    kg_sb_start_write(sb);
}
static inline void sb_end_write(struct super_block *sb) {
    kg_sb_end_write(sb);
}
// Waits for writers to finish, so calling it between sb_start_write and sb_end_write would
// deadlock.
static inline int freeze_super(struct super_block *sb, enum freeze_holder who) {
    return kg_freeze_super(sb, (int)who);
}
static inline int thaw_super(struct super_block *sb, enum freeze_holder who) {
    return kg_thaw_super(sb, (int)who);
}
// The kernel's freeze protection of a write to a file (as kernel_write takes it).
static inline void file_start_write(struct file *file) {
    // Takes the protection for regular files only; for other types the kernel does nothing, here
    // and in file_end_write.
    kg_file_start_write(file);
}
static inline void file_end_write(struct file *file) {
    kg_file_end_write(file);
}
