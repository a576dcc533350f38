// SPDX-License-Identifier: GPL-2.0
// memdisk: RAM- or file-backed disks served by the multi-queue path (or, as
// the bio-based variant, by a submit_bio of their own), completing requests
// in interrupt context on irq worker threads.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <vector>

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/uaccess.h"
#include "platform/model/blkdev.h"
#include "platform/model/irq.h"
#include "platform/model/memdisk.h"
#include "devices/memdisk_store.h"
#include "kernel/percpu_internal.h"

namespace {

constexpr unsigned long blkgetsize64 = 0x80081272UL; // _IOR(0x12, 114, size_t)

// Sectors whose requests fail in one direction: dir is 0 for reads and 1 for writes, the same
// index that fail_next uses.
struct fail_range {
    int dir;
    sector_t start, end; // [start, end)
};

} // namespace

// One disk and its state. A request is counted and checked on the submitting side by admit, posted
// to workers, then carried out and ended by memdisk_complete. The data lives either in pages or in
// the file behind fd, and store_rw and store_zero pick between them by the sign of fd.
struct memdisk {
    struct gendisk *disk = nullptr;
    // Slot in disk_slots, which also fixes the minor range; -1 until claim_slot succeeds, so
    // free_memdisk knows whether there is a slot to give back.
    int index = -1;
    // Whole sectors only: a size of 1000 bytes gives one 512-byte sector, and the remaining 488
    // bytes are out of reach.
    sector_t nr_sectors = 0;
    bool unplugged = false; // del_gendisk done (memdisk_unplug)
    int fd = -1;            // backing host file, or -1 for RAM
    memdisk_store pages;

    std::mutex fail_lock; // guards ranges and fail_next
    std::vector<fail_range> ranges;
    int fail_next[2] = {0, 0};
    std::atomic<bool> fail_armed{false}; // ranges or fail_next set: requests must look
    // Returned unchanged by memdisk_open; 0 lets opens succeed.
    std::atomic<int> open_error{0};

    struct irq_worker_set *workers = nullptr;

    percpu_count reads, writes, others, errors; // updated by every request
    std::atomic<uint64_t> opens{0}, releases{0};
};

namespace {

std::mutex disks_lock; // guards disk_slots and major_users
struct memdisk *disk_slots[MEMDISK_MAX_DISKS];
// Number of claimed slots; the block major stays registered while this is above 0.
int major_users;

struct memdisk *bio_memdisk(struct bio *bio) {
    return (struct memdisk *)bio->bi_bdev->bd_disk->private_data;
}

// Zeroes [off, off + len); whole RAM pages are given back. Does not sleep.
void ram_zero(struct memdisk *md, uint64_t off, uint64_t len) {
    // Each pass stops at a page boundary. With 4096-byte pages, off 1024 and len 8192 become a
    // partial clear of 3072 bytes, one dropped page and a partial clear of 1024 bytes.
    while (len) {
        uint64_t idx = off / PAGE_SIZE;
        size_t in_page = off % PAGE_SIZE;
        uint64_t n = len < PAGE_SIZE - in_page ? len : PAGE_SIZE - in_page;
        if (n == PAGE_SIZE)
            memdisk_store_drop(&md->pages, idx);
        else
            memdisk_store_zero_part(&md->pages, off, (size_t)n);
        off += n;
        len -= n;
    }
}

// Moves len bytes between buf and the disk at byte offset off; write means from buf to the disk.
// The file calls carry their own offset, so workers can share fd without disturbing each other's
// position.
bool store_rw(struct memdisk *md, uint64_t off, uint8_t *buf, size_t len, bool write) {
    if (md->fd < 0)
        return memdisk_store_rw(&md->pages, off, buf, len, write);
    ssize_t n = write ? pwrite(md->fd, buf, len, (off_t)off) : pread(md->fd, buf, len, (off_t)off);
    if (n >= 0 && (size_t)n < len && !write)
        memset(buf + n, 0, len - (size_t)n); // a short file reads as zeros
    return n >= 0;
}

// Zeroes a byte range. RAM disks can drop whole pages, while a file gets real zeros written a page
// at a time, so its cost grows with len. A failure part way leaves the earlier pieces zeroed.
bool store_zero(struct memdisk *md, uint64_t off, uint64_t len) {
    if (md->fd < 0) {
        ram_zero(md, off, len);
        return true;
    }
    static const uint8_t zeros[PAGE_SIZE] = {};
    for (uint64_t done = 0; done < len; done += PAGE_SIZE) {
        size_t n = len - done < PAGE_SIZE ? (size_t)(len - done) : PAGE_SIZE;
        // The const_cast only satisfies the shared signature: with write set, the buffer is read
        // and never stored to.
        if (!store_rw(md, off + done, const_cast<uint8_t *>(zeros), n, true))
            return false;
    }
    return true;
}

// Moves the data of a read or write bio. Does not sleep.
blk_status_t transfer(struct memdisk *md, struct bio *bio) {
    bool write = op_is_write(bio->bi_opf);
    uint64_t off = (uint64_t)bio->bi_iter.bi_sector << SECTOR_SHIFT;
    struct bio_vec bv;
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter) {
        uint8_t *kaddr = (uint8_t *)page_address(bv.bv_page) + bv.bv_offset;
        if (!store_rw(md, off, kaddr, bv.bv_len, write))
            return BLK_STS_IOERR;
        off += bv.bv_len;
    }
    return BLK_STS_OK;
}

// Makes what was written durable; only a disk kept in a host file has a cache.
bool flush_cache(struct memdisk *md) {
    return md->fd < 0 || fdatasync(md->fd) == 0;
}

// A write with REQ_PREFLUSH makes the earlier ones durable first, one with
// REQ_FUA itself after. Only a queue with a write cache sees these bits.
blk_status_t write_through_cache(struct memdisk *md, struct bio *bio) {
    // A failed preflush returns before any data moves, so the new write cannot land ahead of older
    // data that is not yet durable.
    if ((bio->bi_opf & REQ_PREFLUSH) && !flush_cache(md))
        return BLK_STS_IOERR;
    blk_status_t st = transfer(md, bio);
    if (st == BLK_STS_OK && (bio->bi_opf & REQ_FUA) && !flush_cache(md))
        return BLK_STS_IOERR;
    return st;
}

blk_status_t execute(struct memdisk *md, struct bio *bio) {
    switch (bio_op(bio)) {
    case REQ_OP_READ:
        return transfer(md, bio);
    case REQ_OP_WRITE:
        return write_through_cache(md, bio);
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
        // These operations take their length from bi_size rather than from segments, since they
        // carry no data pages to walk.
        return store_zero(md, (uint64_t)bio->bi_iter.bi_sector << SECTOR_SHIFT,
                          bio->bi_iter.bi_size)
                   ? BLK_STS_OK
                   : BLK_STS_IOERR;
    default:
        return BLK_STS_NOTSUPP;
    }
}

// True when an injected failure applies; consumes one of a count. Does not sleep.
bool injected_failure(struct memdisk *md, struct bio *bio, int dir) {
    // The flag lets requests skip the mutex when nothing was ever armed. Using up the last counted
    // failure leaves it set, so requests keep taking the lock until memdisk_fail_clear.
    if (!md->fail_armed.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> g(md->fail_lock);
    // Counted failures go first, so a request that also hits a range still uses one up.
    if (md->fail_next[dir] > 0) {
        md->fail_next[dir]--;
        return true;
    }
    // Half-open overlap test: a request for [0, 8) misses a range [8, 16) because 8 < 8 is false.
    // An empty request has start == end and is widened by one sector, so at sector 8 it does hit
    // that range.
    sector_t start = bio->bi_iter.bi_sector, end = bio_end_sector(bio);
    for (const fail_range &r : md->ranges)
        if (r.dir == dir && start < r.end && r.start < end + (start == end))
            return true;
    return false;
}

// Decides the request's fate at hand-off, in submission order. Does not sleep.
blk_status_t admit(struct memdisk *md, struct bio *bio) {
    // Counting comes before the checks, so refused requests show up in the statistics too. The
    // returned status travels with the bio, and even a refused one is ended on the worker, not
    // here.
    enum req_op op = bio_op(bio);
    bool data = op == REQ_OP_READ || op == REQ_OP_WRITE;
    (data ? (op_is_write(op) ? md->writes : md->reads) : md->others).add(1);
    if (bio_end_sector(bio) > md->nr_sectors)
        return BLK_STS_IOERR;
    if (data && injected_failure(md, bio, op_is_write(op) ? 1 : 0))
        return BLK_STS_IOERR;
    return BLK_STS_OK;
}

// Carries out an admitted request and ends it, on an irq worker.
void memdisk_complete(void *disk, void *request, unsigned long admitted) {
    struct memdisk *md = (struct memdisk *)disk;
    struct bio *bio = (struct bio *)request;
    blk_status_t st = (blk_status_t)admitted;
    // A request refused by admit skips execution, so it never touches the store, but is still
    // ended below.
    if (st == BLK_STS_OK)
        st = execute(md, bio);
    // Only a failure is written, and only over success: a chained parent may
    // carry a child's error already, which must stay.
    if (st != BLK_STS_OK) {
        blk_status_t ok = BLK_STS_OK;
        md->errors.add(1);
        __atomic_compare_exchange_n(&bio->bi_status, &ok, st, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
    }
    // Must stay last: once ended, the bio belongs to its submitter again and may be freed.
    bio_endio(bio);
}

// Hands a bio to the irq worker of the submitting CPU, which carries it out
// and ends it in interrupt context. Does not sleep.
void memdisk_queue(struct memdisk *md, struct bio *bio) {
    blk_status_t status = admit(md, bio);
    irq_worker_set_post(md->workers, {memdisk_complete, md, bio, (unsigned long)status});
}

// Entry for the multi-queue path; queuedata is the memdisk that alloc_memdisk_disk stored there.
void memdisk_queue_bio(struct request_queue *q, struct bio *bio) {
    memdisk_queue((struct memdisk *)q->queuedata, bio);
}

void memdisk_submit_bio(struct bio *bio) {
    memdisk_queue(bio_memdisk(bio), bio);
}

int memdisk_open(struct gendisk *disk, blk_mode_t mode) {
    (void)mode;
    struct memdisk *md = (struct memdisk *)disk->private_data;
    // Checked before counting, so refused opens do not appear in opens and need no matching
    // release.
    int err = md->open_error.load();
    if (err)
        return err;
    md->opens.fetch_add(1);
    return 0;
}

void memdisk_release(struct gendisk *disk) {
    ((struct memdisk *)disk->private_data)->releases.fetch_add(1);
}

int memdisk_ioctl(struct block_device *bdev, blk_mode_t mode, unsigned int cmd, unsigned long arg) {
    (void)mode;
    if (cmd != blkgetsize64)
        return -ENOTTY;
    // The size comes from bdev, so a partition reports its own length and not that of the whole
    // disk.
    uint64_t bytes = (uint64_t)bdev_nr_sectors(bdev) << SECTOR_SHIFT;
    return copy_to_user((void __user *)arg, &bytes, sizeof(bytes)) ? -EFAULT : 0;
}

// With no submit_bio, bios reach the driver through the handler set on the queue,
// memdisk_queue_bio.
const struct block_device_operations memdisk_mq_fops = {
    .submit_bio = nullptr,
    .poll_bio = nullptr,
    .open = memdisk_open,
    .release = memdisk_release,
    .ioctl = memdisk_ioctl,
};

const struct block_device_operations memdisk_bio_fops = {
    .submit_bio = memdisk_submit_bio,
    .poll_bio = nullptr,
    .open = memdisk_open,
    .release = memdisk_release,
    .ioctl = memdisk_ioctl,
};

// A free slot for md, registering the major with the first disk; -1 when full.
int claim_slot(struct memdisk *md) {
    std::lock_guard<std::mutex> g(disks_lock);
    for (int i = 0; i < MEMDISK_MAX_DISKS; i++) {
        if (disk_slots[i])
            continue;
        // Registration happens under disks_lock and before the slot is taken, so a failure leaves
        // nothing to undo and two first disks cannot both register.
        if (major_users == 0 && register_blkdev(MEMDISK_MAJOR, "sd") < 0)
            return -1;
        major_users++;
        disk_slots[i] = md;
        return i;
    }
    return -1;
}

void release_slot(int index) {
    std::lock_guard<std::mutex> g(disks_lock);
    disk_slots[index] = nullptr;
    if (--major_users == 0)
        unregister_blkdev(MEMDISK_MAJOR, "sd");
}

bool open_backing(struct memdisk *md, const char *path) {
    md->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (md->fd < 0)
        return false;
    off_t size = (off_t)(md->nr_sectors << SECTOR_SHIFT);
    // An existing file keeps its contents; one that is too short is extended, and a longer one is
    // not cut. If lseek fails, its -1 is below any nonzero size and ftruncate is tried instead.
    return lseek(md->fd, 0, SEEK_END) >= size || ftruncate(md->fd, size) == 0;
}

// Builds the disk without making it visible, which is left to add_disk in memdisk_create.
// md->index must be claimed already, as the minors derive from it: with 16 minors per disk, slot 2
// would start at minor 32.
struct gendisk *alloc_memdisk_disk(struct memdisk *md, const struct memdisk_options &opts) {
    struct gendisk *disk = blk_alloc_disk(NUMA_NO_NODE);
    if (!disk)
        return nullptr;
    disk->major = MEMDISK_MAJOR;
    disk->first_minor = md->index * MEMDISK_MINORS;
    disk->minors = opts.ext_devt ? 1 : MEMDISK_MINORS;
    snprintf(disk->disk_name, DISK_NAME_LEN, "%s", opts.name ? opts.name : "memdisk");
    disk->fops = opts.bio_based ? &memdisk_bio_fops : &memdisk_mq_fops;
    disk->private_data = md;
    disk->queue->queuedata = md;
    set_capacity(disk, md->nr_sectors);
    blk_queue_logical_block_size(disk->queue, SECTOR_SIZE);
    blk_queue_physical_block_size(disk->queue, PAGE_SIZE);
    blk_queue_max_hw_sectors(disk->queue, opts.max_hw_sectors);
    blk_queue_max_segments(disk->queue, opts.max_segments);
    blk_queue_write_cache(disk->queue, opts.write_cache, opts.write_cache);
    if (opts.discard) {
        // The largest sector count whose byte length still fits 32 bits: 8388607 sectors are
        // 4294966784 bytes.
        blk_queue_max_discard_sectors(disk->queue, UINT_MAX >> SECTOR_SHIFT);
        blk_queue_max_write_zeroes_sectors(disk->queue, UINT_MAX >> SECTOR_SHIFT);
        blk_queue_max_secure_erase_sectors(disk->queue, UINT_MAX >> SECTOR_SHIFT);
    }
    disk->queue->limits.zoned = opts.zoned;
    if (!opts.bio_based)
        blk_mq_model_set_handler(disk->queue, memdisk_queue_bio);
    // Partition numbers start at 1 because 0 stands for the whole disk.
    int partno = 1;
    for (const memdisk_partition &p : opts.partitions) {
        if (!blk_model_add_partition(disk, partno++, p.start, p.nr_sectors)) {
            put_disk(disk);
            return nullptr;
        }
    }
    return disk;
}

// Also cleans up after a half-finished memdisk_create, hence the tests for members that were not
// set up. The workers go first because their requests use the store and fd; md itself goes last.
// The gendisk is not dropped here, so callers must put it beforehand.
void free_memdisk(struct memdisk *md) {
    if (md->workers)
        irq_worker_set_destroy(md->workers);
    memdisk_store_free(&md->pages);
    if (md->fd >= 0)
        close(md->fd);
    if (md->index >= 0)
        release_slot(md->index);
    delete md;
}

} // namespace

struct memdisk *memdisk_create(const struct memdisk_options &opts) {
    // One minor is taken by the whole disk, which leaves at most MEMDISK_MINORS - 1 partitions.
    if ((int)opts.partitions.size() >= MEMDISK_MINORS)
        return nullptr;
    struct memdisk *md = new memdisk();
    md->nr_sectors = opts.size_bytes >> SECTOR_SHIFT;
    md->index = claim_slot(md);
    md->workers = irq_worker_set_create("memdisk_irq", opts.irq_threads);
    if (md->index < 0 || (opts.backing_path && !open_backing(md, opts.backing_path)))
        goto fail;
    // Rounds up so that a partly used last page has an entry: 5000 bytes need two 4096-byte pages.
    if (!opts.backing_path &&
        !memdisk_store_init(&md->pages, (opts.size_bytes + PAGE_SIZE - 1) / PAGE_SIZE))
        goto fail;
    md->disk = alloc_memdisk_disk(md, opts);
    if (!md->disk)
        goto fail;
    if (add_disk(md->disk))
        goto fail_put;
    return md;

// Falls through to the general cleanup after dropping the disk; alloc_memdisk_disk drops its own
// on failure, so that case enters at fail.
fail_put:
    put_disk(md->disk);
fail:
    free_memdisk(md);
    return nullptr;
}

void memdisk_unplug(struct memdisk *md) {
    // The flag makes a repeated call harmless, which memdisk_destroy relies on when the disk was
    // unplugged earlier.
    if (!md->unplugged)
        del_gendisk(md->disk);
    md->unplugged = true;
}

// The order matters: the disk is removed first, then posted requests are drained while md and the
// disk still exist, and only then is either released.
void memdisk_destroy(struct memdisk *md) {
    memdisk_unplug(md);
    memdisk_drain(md);
    put_disk(md->disk);
    free_memdisk(md);
}

void memdisk_drain(struct memdisk *md) {
    irq_worker_set_drain(md->workers);
}

struct gendisk *memdisk_disk(struct memdisk *md) {
    return md->disk;
}

struct block_device *memdisk_bdev(struct memdisk *md, int partno) {
    return blk_model_partition(md->disk, partno);
}

dev_t memdisk_devt(struct memdisk *md, int partno) {
    // A partition's own device number wins when it has one, as it need not follow the slot's
    // minors; otherwise the number is computed from the slot.
    struct block_device *bdev = partno > 0 ? memdisk_bdev(md, partno) : nullptr;
    if (bdev && bdev->bd_dev)
        return bdev->bd_dev;
    return MKDEV((unsigned int)MEMDISK_MAJOR, (unsigned int)(md->index * MEMDISK_MINORS + partno));
}

// Reads the store directly in the caller's context, bypassing the queue, the statistics and
// injected failures. The length is clipped at the end of the disk: 4096 bytes asked for 512 bytes
// before the end return 512. Zero means past the end or an I/O error.
size_t memdisk_read(struct memdisk *md, uint64_t offset, void *buf, size_t len) {
    uint64_t size = (uint64_t)md->nr_sectors << SECTOR_SHIFT;
    if (offset >= size)
        return 0;
    if (len > size - offset)
        len = (size_t)(size - offset);
    return store_rw(md, offset, (uint8_t *)buf, len, false) ? len : 0;
}

size_t memdisk_write(struct memdisk *md, uint64_t offset, const void *buf, size_t len) {
    uint64_t size = (uint64_t)md->nr_sectors << SECTOR_SHIFT;
    if (offset >= size)
        return 0;
    if (len > size - offset)
        len = (size_t)(size - offset);
    return store_rw(md, offset, (uint8_t *)const_cast<void *>(buf), len, true) ? len : 0;
}

size_t memdisk_pages(struct memdisk *md) {
    return md->pages.count.load();
}

// Ranges add up until memdisk_fail_clear, and unlike counted failures they are not used up by a
// hit.
void memdisk_fail_range(struct memdisk *md, int dir, sector_t start, sector_t nr_sectors) {
    std::lock_guard<std::mutex> g(md->fail_lock);
    md->ranges.push_back({dir ? 1 : 0, start, start + nr_sectors});
    md->fail_armed.store(true, std::memory_order_release);
}

void memdisk_fail_next(struct memdisk *md, int dir, int count) {
    std::lock_guard<std::mutex> g(md->fail_lock);
    // Replaces the remaining count instead of adding to it; reads and writes are counted apart.
    md->fail_next[dir ? 1 : 0] = count;
    md->fail_armed.store(true, std::memory_order_release);
}

void memdisk_fail_clear(struct memdisk *md) {
    std::lock_guard<std::mutex> g(md->fail_lock);
    md->ranges.clear();
    md->fail_next[0] = md->fail_next[1] = 0;
    md->fail_armed.store(false, std::memory_order_release);
}

void memdisk_fail_open(struct memdisk *md, int err) {
    md->open_error.store(err);
}

struct memdisk_stats memdisk_get_stats(struct memdisk *md) {
    // The initialisers are positional and must follow the field order of memdisk_stats. Each
    // counter is read on its own, so totals taken while requests run may not match one another.
    return {(uint64_t)md->reads.sum(),  (uint64_t)md->writes.sum(), (uint64_t)md->others.sum(),
            (uint64_t)md->errors.sum(), md->opens.load(),           md->releases.load()};
}
