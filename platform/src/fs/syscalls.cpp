// SPDX-License-Identifier: GPL-2.0
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "platform/fs.h"
#include "platform/fdtable.h"
#include "platform/module.h"
#include "platform/context.h"
#include "fs/fdtable_internal.h"
#include "platform/model/chrdev.h"
#include "platform/capability.h"
#include "platform/model/devnodes.h"
#include "platform/model/files.h"
#include "platform/model/tasks.h"
#include "platform/uio.h"
#include "devices/hostfile_internal.h"

namespace {

// Serves file system calls by path and by descriptor. An open looks the path up in the node table,
// falls back to the fallback opener when no node has that name, and installs the resulting file at
// a descriptor. Apart from close, calls on an open descriptor go through with_file and end in a
// method of the file's f_op. One lock guards nodes, openers and fallback. Removed inodes move to a
// list that keeps them alive, so an inode pointer stays valid after the lock is dropped.
struct node_namespace {
    std::mutex lock; // guards nodes and openers
    std::map<std::string, std::unique_ptr<inode>> nodes;
    std::map<umode_t, devnode_open_t> openers;
    path_open_t fallback = hostfile_path_open; // paths that are no node are host files
};

node_namespace &nodes() {
    static node_namespace ns;
    return ns;
}

// Nodes are never freed while the model runs (unlinking keeps the inode),
// since open files may still point at them.
std::vector<std::unique_ptr<inode>> &unlinked_inodes() {
    // Has no lock of its own: unlink_node and devnodes_clear push to it while holding the node
    // lock.
    static std::vector<std::unique_ptr<inode>> v;
    return v;
}

// Opens a character node: the driver of its number, held by a module reference.
int chrdev_open(struct inode *inode, unsigned int flags, struct file **out) {
    const struct file_operations *fops = chrdev_lookup(inode->i_rdev);
    if (!fops)
        return -ENXIO;
    // Taken before the driver's open runs, so its module cannot go away under it. A failed open
    // gives the reference back; after a successful one it stays held for the open file.
    if (!try_module_get(fops->owner))
        return -ENODEV;
    struct file *file = alloc_file(inode, fops, flags);
    int ret = fops->open ? fops->open(inode, file) : 0;
    if (ret) {
        module_put(fops->owner);
        free_file_unopened(file);
        return ret;
    }
    *out = file;
    return 0;
}

int open_node(const char *path, unsigned int flags, umode_t mode, struct file **out) {
    node_namespace &ns = nodes();
    struct inode *inode = nullptr;
    devnode_open_t opener = nullptr;
    path_open_t fallback;
    {
        // Only the lookup runs under the lock. The opener is called after it, so it may create or
        // unlink nodes itself without deadlocking on this non-recursive mutex.
        std::lock_guard<std::mutex> g(ns.lock);
        auto it = ns.nodes.find(path);
        if (it != ns.nodes.end()) {
            inode = it->second.get();
            umode_t type = inode->i_mode & S_IFMT;
            opener = type == S_IFCHR ? chrdev_open : nullptr;
            // A registered opener replaces the built-in one, even for character nodes. A type with
            // neither, such as S_IFBLK before its opener is set, ends in -ENXIO, as does an opener
            // registered as null.
            if (auto o = ns.openers.find(type); o != ns.openers.end())
                opener = o->second;
        }
        fallback = ns.fallback;
    }
    // Every node is root's with mode 0600: only root, or a task that may
    // override access checks, opens one.
    if (inode && platform_task_uid(current) != 0 && !capable(CAP_DAC_OVERRIDE))
        return -EACCES;
    if (inode)
        return opener ? opener(inode, flags, out) : -ENXIO;
    return fallback ? fallback(path, flags, mode, out) : -ENOENT;
}

// Runs op on the file at fd with a reference held across the call.
template <typename Op> long with_file(int fd, Op op) {
    syscall_scope scope;
    // Checked before the cast, which would turn -1 into a huge descriptor number.
    if (fd < 0)
        return -EBADF;
    struct file *file = fget((unsigned int)fd);
    if (!file)
        return -EBADF;
    long ret = op(file);
    fput(file);
    return ret;
}

// Calls an iterator method over the one user segment, as read(2) and
// write(2) do for files without plain methods; *pos follows ki_pos.
ssize_t do_iter(struct file *file, ssize_t (*method)(struct kiocb *, struct iov_iter *),
                unsigned int direction, void *buf, size_t count, loff_t *pos) {
    struct iovec iov = {buf, count};
    struct iov_iter iter;
    struct kiocb kiocb;
    iov_iter_init(&iter, direction, &iov, 1, count);
    init_sync_kiocb(&kiocb, file);
    // init_sync_kiocb starts from the file's f_pos, which is the wrong place for sys_pread and
    // sys_pwrite, so the caller's position replaces it.
    kiocb.ki_pos = *pos;
    ssize_t ret = method(&kiocb, &iter);
    // An error or a transfer of zero bytes leaves the caller's position where it was.
    if (ret > 0)
        *pos = kiocb.ki_pos;
    return ret;
}

ssize_t do_read(struct file *file, void *buf, size_t count, loff_t *pos) {
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    const struct file_operations *fops = file->f_op;
    if (!fops || (!fops->read && !fops->read_iter))
        return -EINVAL;
    might_sleep();
    // The plain method wins when a file has both.
    if (fops->read)
        return fops->read(file, (char __user *)buf, count, pos);
    return do_iter(file, fops->read_iter, ITER_DEST, buf, count, pos);
}

ssize_t do_write(struct file *file, const void *buf, size_t count, loff_t *pos) {
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    const struct file_operations *fops = file->f_op;
    if (!fops || (!fops->write && !fops->write_iter))
        return -EINVAL;
    might_sleep();
    // As vfs_write: a write waits while the file's file system is frozen.
    file_start_write(file);
    ssize_t ret = fops->write ? fops->write(file, (const char __user *)buf, count, pos)
                              : do_iter(file, fops->write_iter, ITER_SOURCE,
                                        const_cast<void *>(buf), count, pos);
    // The early returns above come before file_start_write, so each start is paired with this end,
    // also when the method fails.
    file_end_write(file);
    return ret;
}

} // namespace

void devnode_set_opener(umode_t type, devnode_open_t open) {
    std::lock_guard<std::mutex> g(nodes().lock);
    // Masked as in open_node's lookup, so permission bits in type do not matter. A later call for
    // the same type replaces the opener.
    nodes().openers[type & S_IFMT] = open;
}

void devnode_set_fallback(path_open_t open) {
    std::lock_guard<std::mutex> g(nodes().lock);
    nodes().fallback = open;
}

int mknod_node(const char *path, umode_t type, dev_t dev) { // owner root, mode 0600
    node_namespace &ns = nodes();
    std::lock_guard<std::mutex> g(ns.lock);
    if (ns.nodes.count(path))
        return -EEXIST;
    auto inode = std::make_unique<struct inode>();
    inode->i_rdev = dev;
    // Permission bits passed in type are dropped: S_IFCHR | 0666 is stored as S_IFCHR | 0600.
    inode->i_mode = (umode_t)((type & S_IFMT) | 0600);
    ns.nodes[path] = std::move(inode);
    return 0;
}

int unlink_node(const char *path) {
    node_namespace &ns = nodes();
    std::lock_guard<std::mutex> g(ns.lock);
    auto it = ns.nodes.find(path);
    if (it == ns.nodes.end())
        return -ENOENT;
    // The name is free for mknod_node at once, while files already open keep the old inode.
    unlinked_inodes().push_back(std::move(it->second));
    ns.nodes.erase(it);
    return 0;
}

void devnodes_clear(void) {
    node_namespace &ns = nodes();
    std::lock_guard<std::mutex> g(ns.lock);
    for (auto &entry : ns.nodes)
        unlinked_inodes().push_back(std::move(entry.second));
    // Registered openers and the fallback stay in place.
    ns.nodes.clear();
}

int sys_open(const char *path, unsigned int flags, unsigned short mode) {
    syscall_scope scope;
    might_sleep();
    // Reserved before the open, so running out of descriptors leaves no opened file to undo.
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    struct file *file = nullptr;
    int ret = open_node(path, flags, mode, &file);
    if (ret) {
        put_unused_fd((unsigned int)fd);
        return ret;
    }
    // Comes last, because from here on other threads can reach the file through the descriptor.
    fd_install((unsigned int)fd, file);
    return fd;
}

int sys_close(int fd) {
    syscall_scope scope;
    return fd < 0 ? -EBADF : close_fd((unsigned int)fd);
}

ssize_t sys_read(int fd, void *buf, size_t count) {
    // Passes f_pos itself, so the read moves the file's own position.
    return with_file(fd, [&](struct file *f) { return do_read(f, buf, count, &f->f_pos); });
}

ssize_t sys_write(int fd, const void *buf, size_t count) {
    return with_file(fd, [&](struct file *f) { return do_write(f, buf, count, &f->f_pos); });
}

ssize_t sys_pread(int fd, void *buf, size_t count, long long pos) {
    return with_file(fd, [&](struct file *f) -> long {
        if (!(f->f_mode & FMODE_PREAD))
            return -ESPIPE;
        if (pos < 0)
            return -EINVAL;
        // The method advances this copy, so f_pos stays unchanged.
        loff_t p = pos;
        return do_read(f, buf, count, &p);
    });
}

ssize_t sys_pwrite(int fd, const void *buf, size_t count, long long pos) {
    return with_file(fd, [&](struct file *f) -> long {
        if (!(f->f_mode & FMODE_PWRITE))
            return -ESPIPE;
        if (pos < 0)
            return -EINVAL;
        loff_t p = pos;
        return do_write(f, buf, count, &p);
    });
}

int sys_fsync(int fd) {
    return (int)with_file(fd, [&](struct file *f) -> long {
        if (!f->f_op || !f->f_op->fsync)
            return -EINVAL;
        // Covers the whole file; the last 0 asks for a full sync rather than a data-only one.
        return f->f_op->fsync(f, 0, MAX_LFS_FILESIZE, 0);
    });
}

long sys_ioctl(int fd, unsigned int cmd, unsigned long arg) {
    return with_file(fd, [&](struct file *f) -> long {
        if (!f->f_op || !f->f_op->unlocked_ioctl)
            return -ENOTTY;
        return f->f_op->unlocked_ioctl(f, cmd, arg);
    });
}

int sys_poll(int fd, short events) {
    return (int)with_file(fd, [&](struct file *f) -> long {
        __poll_t mask = DEFAULT_POLLMASK;
        if (f->f_op && f->f_op->poll) {
            // With no queueing callback the driver registers no waiter, so this samples readiness
            // once and does not wait for events.
            poll_table table = {nullptr, (__poll_t)events};
            mask = f->f_op->poll(f, &table);
        }
        // Errors and hang-ups are reported even if not asked for: with events EPOLLIN, a mask of
        // EPOLLIN | EPOLLOUT | EPOLLHUP returns EPOLLIN | EPOLLHUP.
        return (long)(mask & ((__poll_t)events | EPOLLERR | EPOLLHUP));
    });
}

long sys_mmap(int fd, size_t length, int prot, int flags, long long offset) {
    (void)prot;
    (void)flags;
    return with_file(fd, [&](struct file *f) -> long {
        if (!f->f_op || !f->f_op->mmap)
            return -ENODEV;
        if (offset < 0 || offset % PAGE_SIZE)
            return -EINVAL;
        // Starts at address 0, so vm_end equals the length. It lives on this stack frame, so a
        // driver must not keep a pointer to it.
        struct vm_area_struct vma = {};
        vma.vm_end = length;
        // Counted in pages: with 4096-byte pages, offset 8192 gives 2.
        vma.vm_pgoff = (unsigned long)offset >> PAGE_SHIFT;
        vma.vm_file = f;
        return f->f_op->mmap(f, &vma);
    });
}

long long sys_lseek(int fd, long long offset, int whence) {
    return with_file(fd, [&](struct file *f) -> long {
        if (f->f_op && f->f_op->llseek)
            return f->f_op->llseek(f, offset, whence);
        if (!(f->f_mode & FMODE_LSEEK))
            return -ESPIPE;
        // The -1 marks an unsupported whence such as SEEK_END, which then fails with -EINVAL. From
        // f_pos 100, SEEK_CUR with -30 gives 70, while -101 would give -1 and is refused.
        loff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->f_pos : -1;
        if (base < 0 || base + offset < 0)
            return -EINVAL;
        f->f_pos = base + offset;
        return f->f_pos;
    });
}
