// Block-device nodes for user processes: open through the disk's open routine,
// pread/pwrite through bios, ioctl to the disk's ioctl routine.
#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/mm.h"
#include "platform/slab.h"
#include "platform/uaccess.h"
#include "platform/model/devnodes.h"
#include "platform/model/files.h"
#include "block/blk_internal.h"

namespace {

constexpr unsigned int max_pages_per_bio = 16; // 64 KiB per transfer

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

// The bio and pages of one transfer, kept by the open node (in f_model) for
// the next one, so that a stream of transfers allocates nothing. Transfers on
// one file at the same time take it in turn or allocate their own.
struct blkdev_bounce {
    struct bio *bio; // max_pages_per_bio vectors
    struct page *pages[max_pages_per_bio];
    unsigned int nr_pages; // pages[0, nr_pages) are allocated
};

void free_bounce(struct blkdev_bounce *b) {
    if (!b)
        return;
    for (unsigned int i = 0; i < b->nr_pages; i++)
        __free_page(b->pages[i]);
    if (b->bio)
        bio_put(b->bio);
    kfree(b);
}

// The file's spare bounce, or a new one; nullptr when out of memory. May sleep.
struct blkdev_bounce *take_bounce(struct file *file) {
    auto *b =
        (struct blkdev_bounce *)__atomic_exchange_n(&file->f_model, nullptr, __ATOMIC_ACQUIRE);
    if (!b)
        b = (struct blkdev_bounce *)kzalloc(sizeof(*b), GFP_KERNEL);
    return b;
}

// Keeps b for the next transfer unless the file has a spare already.
void give_back_bounce(struct file *file, struct blkdev_bounce *b) {
    void *none = nullptr;
    if (!__atomic_compare_exchange_n(&file->f_model, &none, b, false, __ATOMIC_RELEASE,
                                     __ATOMIC_RELAXED))
        free_bounce(b);
}

// Readies b's bio, and n pages, for a transfer on bdev; false when out of
// memory. A bio somebody else still holds is left to them. May sleep.
bool prepare_bounce(struct blkdev_bounce *b, struct block_device *bdev, unsigned int n,
                    blk_opf_t opf) {
    if (b->bio && atomic_read(&b->bio->__bi_cnt) != 1) {
        bio_put(b->bio);
        b->bio = nullptr;
    }
    if (b->bio)
        bio_reset(b->bio, bdev, opf);
    else
        b->bio = bio_alloc(bdev, max_pages_per_bio, opf, GFP_KERNEL);
    if (!b->bio)
        return false;
    for (; b->nr_pages < n; b->nr_pages++) {
        b->pages[b->nr_pages] = alloc_page(GFP_KERNEL);
        if (!b->pages[b->nr_pages])
            return false;
    }
    return true;
}

// Copies between the user buffer and the pages; the bytes not copied. May sleep.
unsigned long copy_pages(struct page **pages, char __user *ubuf, size_t len, bool to_user) {
    for (unsigned int i = 0; len; i++) {
        size_t n = len < PAGE_SIZE ? len : PAGE_SIZE;
        void *kaddr = page_address(pages[i]);
        unsigned long left =
            to_user ? copy_to_user(ubuf, kaddr, n) : copy_from_user(kaddr, ubuf, n);
        if (left)
            return left;
        ubuf += n;
        len -= n;
    }
    return 0;
}

// One bio of up to max_pages_per_bio pages at pos; 0 or a negative errno. May sleep.
int transfer_chunk(struct file *file, struct block_device *bdev, char __user *ubuf, size_t len,
                   loff_t pos, bool write) {
    unsigned int n = (unsigned int)((len + PAGE_SIZE - 1) / PAGE_SIZE);
    int ret = -ENOMEM;
    struct blkdev_bounce *b = take_bounce(file);
    if (!b)
        return -ENOMEM;
    if (!prepare_bounce(b, bdev, n, write ? REQ_OP_WRITE : REQ_OP_READ))
        goto out;
    for (unsigned int i = 0; i < n; i++) {
        size_t left = len - (size_t)i * PAGE_SIZE;
        bio_add_page(b->bio, b->pages[i], (unsigned int)(left < PAGE_SIZE ? left : PAGE_SIZE), 0);
    }
    ret = -EFAULT;
    if (write && copy_pages(b->pages, ubuf, len, false))
        goto out;
    b->bio->bi_iter.bi_sector = (sector_t)pos >> SECTOR_SHIFT;
    ret = submit_bio_wait(b->bio);
    if (!ret && !write && copy_pages(b->pages, ubuf, len, true))
        ret = -EFAULT;
out:
    give_back_bounce(file, b);
    return ret;
}

ssize_t blkdev_transfer(struct file *file, char __user *ubuf, size_t count, loff_t *ppos,
                        bool write) {
    struct block_device *bdev = file_bdev(file);
    // The file's own mode decides, as read(2) and write(2) check it, not
    // whatever the caller went through.
    if (!(file->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
        return -EBADF;
    int ret = clip_range(bdev, count, *ppos, write, &count);
    if (ret)
        return ret;
    size_t done = 0;
    while (done < count) {
        size_t len = count - done;
        if (len > max_pages_per_bio * PAGE_SIZE)
            len = max_pages_per_bio * PAGE_SIZE;
        ret = transfer_chunk(file, bdev, ubuf + done, len, *ppos + (loff_t)done, write);
        if (ret)
            break;
        done += len;
    }
    *ppos += (loff_t)done;
    return done ? (ssize_t)done : ret;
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

int blkdev_file_release(struct inode *inode, struct file *file) {
    (void)inode;
    free_bounce(
        (struct blkdev_bounce *)__atomic_exchange_n(&file->f_model, nullptr, __ATOMIC_ACQUIRE));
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
};

int blkdev_node_open(struct inode *inode, unsigned int flags, struct file **out) {
    struct block_device *bdev =
        blkdev_get_by_dev(inode->i_rdev, mode_of_flags(flags), nullptr, nullptr);
    if (IS_ERR(bdev))
        return (int)PTR_ERR(bdev);
    struct file *file = alloc_file(inode, &blkdev_file_ops, flags);
    file->private_data = bdev;
    *out = file;
    return 0;
}

} // namespace

void blkdev_files_init(void) {
    devnode_set_opener(S_IFBLK, blkdev_node_open);
}
