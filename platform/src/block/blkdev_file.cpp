// SPDX-License-Identifier: GPL-2.0
// Block-device nodes for user processes: open through the disk's open routine,
// pread/pwrite through the device's page cache (O_DIRECT: bios over the
// caller's pages), fsync, ioctl to the disk's ioctl routine; the last close
// writes the cache back and drops it.
#include <map>
#include <mutex>

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/mm.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "platform/model/devnodes.h"
#include "platform/model/files.h"
#include "block/blk_internal.h"
#include "mm/pagecache_internal.h"

namespace {

struct block_device *file_bdev(struct file *file) {
    return (struct block_device *)file->private_data;
}

blk_mode_t mode_of_flags(unsigned int flags) {
    switch (flags & O_ACCMODE) {
    case O_RDONLY:
        return BLK_OPEN_READ;
    case O_WRONLY:
        return BLK_OPEN_WRITE;
    default:
        return BLK_OPEN_READ | BLK_OPEN_WRITE;
    }
}

// The part of [pos, pos + count) that a transfer moves, as the kernel's
// block-device read and write answer at the device's end: a read at or past
// the end moves nothing (0), a write there fails with -ENOSPC, and one that
// crosses the end is cut short at it. A transfer not aligned to sectors is
// refused with -EINVAL wherever it lies. Sets *len; 0 or a negative errno.
int clip_range(struct block_device *bdev, size_t count, loff_t pos, bool write, size_t *len) {
    u64 size = (u64)bdev_nr_sectors(bdev) << SECTOR_SHIFT;
    *len = 0;
    if (pos < 0 || (pos & (SECTOR_SIZE - 1)) || (count & (SECTOR_SIZE - 1)))
        return -EINVAL;
    if ((u64)pos >= size)
        return write && count ? -ENOSPC : 0;
    *len = count < size - (u64)pos ? count : (size_t)(size - (u64)pos);
    return 0;
}

// --- The device's page cache, shared by every node file of one device ---

struct bdev_cache {
    struct inode inode = {}; // the device's own inode, the cache's host
    struct address_space *mapping = nullptr;
    int files = 0; // node files open on the device
};

std::mutex caches_lock; // guards caches
std::map<struct block_device *, bdev_cache *> caches;

bool bdev_map(struct address_space *m, u64 index, bool alloc, sector_t *sector) {
    (void)alloc;
    auto *bdev = static_cast<struct block_device *>(pc_private(m));
    sector_t s = (sector_t)index * (PAGE_SIZE >> SECTOR_SHIFT);
    if (s >= bdev_nr_sectors(bdev))
        return false;
    *sector = s;
    return true;
}

const struct pc_ops bdev_cache_ops = {bdev_map, nullptr, nullptr};

// The device's cache, made on the first open. May sleep.
struct address_space *open_cache(struct block_device *bdev) {
    std::lock_guard<std::mutex> g(caches_lock);
    bdev_cache *&c = caches[bdev];
    if (!c) {
        c = new bdev_cache;
        c->inode.i_mode = S_IFBLK | 0600;
        c->inode.i_rdev = bdev->bd_dev;
        c->inode.i_bdev = bdev;
        c->mapping = pc_create(&c->inode, bdev, &bdev_cache_ops, bdev);
        c->inode.i_mapping = c->mapping;
    }
    c->files++;
    return c->mapping;
}

// The last node file of the device syncs its cache and drops it, as the
// kernel's last close of a block device does. May sleep.
void close_cache(struct block_device *bdev) {
    bdev_cache *c;
    {
        std::lock_guard<std::mutex> g(caches_lock);
        c = caches[bdev];
        if (--c->files > 0)
            return;
        caches.erase(bdev);
    }
    pc_writeback(c->mapping, true);
    pc_destroy(c->mapping);
    delete c;
}

// --- O_DIRECT: bios over the caller's own pages ---

// Bytes of user memory at buf that can be read (and, for a read, written);
// the device moves data straight in and out of them. Checked a byte per page,
// written back as read. May sleep.
bool user_pages_ok(char __user *buf, size_t len, bool to_user) {
    uintptr_t first = (uintptr_t)buf & ~(uintptr_t)(PAGE_SIZE - 1);
    for (uintptr_t p = first; p < (uintptr_t)buf + len; p += PAGE_SIZE) {
        char __user *at = p < (uintptr_t)buf ? buf : (char __user *)p;
        char byte;
        if (copy_from_user(&byte, at, 1))
            return false;
        if (to_user && copy_to_user(at, &byte, 1))
            return false;
    }
    return true;
}

constexpr unsigned int dio_pages = 64; // pages per direct bio

// One direct bio of up to dio_pages pages of the user buffer at pos, the
// first vector at the buffer's offset in its page; the bio is allocated as
// the kernel's direct IO allocates it, so a device may hold it past its end.
// 0 or a negative errno. May sleep.
int direct_chunk(struct block_device *bdev, char __user *ubuf, size_t len, loff_t pos, bool write) {
    struct page pages[dio_pages + 1] = {};
    struct bio *bio =
        bio_alloc(bdev, dio_pages + 1, (write ? REQ_OP_WRITE : REQ_OP_READ) | REQ_SYNC, GFP_KERNEL);
    if (!bio)
        return -ENOMEM;
    bio->bi_iter.bi_sector = (sector_t)pos >> SECTOR_SHIFT;
    uintptr_t at = (uintptr_t)ubuf;
    for (unsigned int i = 0; len; i++) {
        unsigned int off = (unsigned int)(at & (PAGE_SIZE - 1));
        unsigned int n =
            PAGE_SIZE - off < len ? (unsigned int)(PAGE_SIZE - off) : (unsigned int)len;
        pages[i].virtual_address = (void *)(at - off);
        bio_add_page(bio, &pages[i], n, off);
        at += n;
        len -= n;
    }
    int ret = submit_bio_wait(bio);
    // A device that still holds the bio must not see the descriptors go.
    if (atomic_read(&bio->__bi_cnt) != 1)
        for (unsigned short i = 0; i < bio->bi_vcnt; i++)
            bio->bi_io_vec[i].bv_page = nullptr;
    bio_put(bio);
    return ret;
}

// O_DIRECT needs the position, the length and the buffer aligned to the
// device's logical block size. May sleep.
ssize_t direct_transfer(struct block_device *bdev, char __user *ubuf, size_t count, loff_t pos,
                        bool write) {
    if (((uintptr_t)ubuf | (uintptr_t)pos | count) & (SECTOR_SIZE - 1))
        return -EINVAL;
    int ret = clip_range(bdev, count, pos, write, &count);
    if (ret)
        return ret;
    if (!user_pages_ok(ubuf, count, !write))
        return -EFAULT;
    size_t done = 0;
    while (done < count) {
        size_t room = dio_pages * PAGE_SIZE - (((uintptr_t)ubuf + done) & (PAGE_SIZE - 1));
        size_t len = count - done < room ? count - done : room;
        ret = direct_chunk(bdev, ubuf + done, len, pos + (loff_t)done, write);
        if (ret)
            break;
        done += len;
    }
    return done ? (ssize_t)done : ret;
}

// Buffered transfers go through the device's cache at any offset: a read
// stops at the device's end, a write there fails with -ENOSPC and one that
// crosses it is cut short. May sleep.
ssize_t buffered_transfer(struct file *file, struct block_device *bdev, char __user *ubuf,
                          size_t count, loff_t pos, bool write) {
    loff_t size = (loff_t)bdev_nr_sectors(bdev) << SECTOR_SHIFT;
    if (pos < 0)
        return -EINVAL;
    if (pos >= size)
        return write && count ? -ENOSPC : 0;
    if ((loff_t)count > size - pos)
        count = (size_t)(size - pos);
    if (write)
        return pc_write(file->f_mapping, pos, ubuf, count, size, true);
    return pc_read(file->f_mapping, pos, ubuf, count, size, true);
}

ssize_t blkdev_transfer(struct file *file, char __user *ubuf, size_t count, loff_t *ppos,
                        bool write) {
    struct block_device *bdev = file_bdev(file);
    // The file's own mode decides, as read(2) and write(2) check it, not
    // whatever the caller went through.
    if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
        return -EBADF;
    ssize_t ret = (file->f_flags & O_DIRECT)
                      ? direct_transfer(bdev, ubuf, count, *ppos, write)
                      : buffered_transfer(file, bdev, ubuf, count, *ppos, write);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

ssize_t blkdev_file_read(struct file *file, char __user *buf, size_t count, loff_t *ppos) {
    return blkdev_transfer(file, buf, count, ppos, false);
}

ssize_t blkdev_file_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos) {
    return blkdev_transfer(file, const_cast<char __user *>(buf), count, ppos, true);
}

long blkdev_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
    struct block_device *bdev = file_bdev(file);
    const struct block_device_operations *fops = bdev->bd_disk->fops;
    if (!fops || !fops->ioctl)
        return -ENOTTY;
    return fops->ioctl(bdev, mode_of_flags(file->f_flags), cmd, arg);
}

// An empty flush, as blkdev_issue_flush sends it. 0 or a negative errno. May sleep.
int flush_device(struct block_device *bdev) {
    struct bio bio;
    bio_init(&bio, bdev, nullptr, 0, REQ_OP_WRITE | REQ_PREFLUSH);
    int ret = submit_bio_wait(&bio);
    bio_uninit(&bio);
    return ret;
}

// fsync: the device's dirty pages written and waited for, then a cache flush.
int blkdev_file_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
    (void)start;
    (void)end;
    (void)datasync;
    int ret = pc_writeback(file->f_mapping, true);
    int flush = flush_device(file_bdev(file));
    return ret ? ret : flush;
}

int blkdev_file_release(struct inode *inode, struct file *file) {
    (void)inode;
    close_cache(file_bdev(file));
    blkdev_put(file_bdev(file), nullptr);
    return 0;
}

const struct file_operations blkdev_file_ops = {
    .owner = nullptr,
    .llseek = nullptr,
    .read = blkdev_file_read,
    .write = blkdev_file_write,
    .unlocked_ioctl = blkdev_file_ioctl,
    .release = blkdev_file_release,
    .fsync = blkdev_file_fsync,
};

int blkdev_node_open(struct inode *inode, unsigned int flags, struct file **out) {
    struct block_device *bdev =
        blkdev_get_by_dev(inode->i_rdev, mode_of_flags(flags), nullptr, nullptr);
    if (IS_ERR(bdev))
        return (int)PTR_ERR(bdev);
    struct file *file = alloc_file(inode, &blkdev_file_ops, flags);
    file->private_data = bdev;
    file->f_mapping = open_cache(bdev);
    *out = file;
    return 0;
}

} // namespace

int blkdev_cache_sync(struct block_device *bdev) {
    struct address_space *m = nullptr;
    {
        std::lock_guard<std::mutex> g(caches_lock);
        auto it = caches.find(bdev);
        if (it != caches.end()) {
            it->second->files++; // kept while it is written
            m = it->second->mapping;
        }
    }
    if (!m)
        return 0;
    int ret = pc_writeback(m, true);
    close_cache(bdev);
    return ret;
}

void blkdev_files_init(void) {
    devnode_set_opener(S_IFBLK, blkdev_node_open);
}
