// SPDX-License-Identifier: GPL-2.0
// simfs: the model's file system, a flat array of blocks on one device.
// Written blocks stay in a dirty map until a sync writes them back; while a
// sync runs, the blocks it writes sit in a writeback map, so the file
// system's view (dirty, then writeback, then device) stays whole. Device IO
// uses bios on the stack over the file system's own buffers, so simfs takes
// nothing from the model's allocators and fault injection aimed at a driver
// never hits it.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/mm.h"
#include "platform/mutex.h"
#include "platform/model/bugs.h"
#include "platform/model/simfs.h"
#include "devices/simfs_internal.h"
#include "fs/super_internal.h"

namespace {

constexpr unsigned int max_bio_blocks = 32;     // blocks per writeback bio
constexpr unsigned int ext_super_offset = 1024; // bytes into the device
constexpr unsigned int ext_log_block_size = 24; // u32, in the ext superblock
constexpr unsigned int ext_magic_offset = 56;   // u16 little-endian, in the ext superblock
constexpr unsigned int ext_max_log = 2;         // up to 4096-byte blocks, one page

typedef std::vector<u8> block_buf;

struct simfs {
    struct super_block sb;
    struct block_device *bdev;
    simfs_options opts;
    u64 nr_blocks;
    std::mutex cache_lock;              // guards dirty and writeback; never held across IO
    std::map<u64, block_buf> dirty;     // written, not yet under writeback
    std::map<u64, block_buf> writeback; // being written by the sync in progress
    struct mutex flush_lock;            // one sync at a time
    std::atomic<long> writes{0}, syncs{0}, blocks_flushed{0}, write_errors{0};
};

struct simfs *simfs_of(struct super_block *sb) {
    return static_cast<struct simfs *>(sb->s_fs_info);
}

// One bio over nr buffers of len bytes each, at byte offset pos of the
// device; waits for it. 0 or a negative errno. May sleep.
int device_io(struct block_device *bdev, blk_opf_t op, u64 pos, u8 *const *bufs, unsigned int nr,
              unsigned int len) {
    struct bio_vec vecs[max_bio_blocks];
    struct page pages[max_bio_blocks] = {};
    struct bio bio;
    bio_init(&bio, bdev, vecs, (unsigned short)nr, op);
    bio.bi_iter.bi_sector = pos >> SECTOR_SHIFT;
    for (unsigned int i = 0; i < nr; i++) {
        pages[i].virtual_address = bufs[i];
        bio_add_page(&bio, &pages[i], len, 0);
    }
    int ret = submit_bio_wait(&bio);
    bio_uninit(&bio);
    return ret;
}

// The block size an ext2/3/4 superblock on the device gives, 0 when there
// is none, -EINVAL when it names a size beyond a page, or the read's error.
long ext_block_size(struct block_device *bdev) {
    const unsigned int probe = ext_super_offset + 1024;
    if (bdev_nr_sectors(bdev) < probe / SECTOR_SIZE)
        return 0;
    std::vector<u8> buf(probe);
    u8 *p = buf.data();
    int ret = device_io(bdev, REQ_OP_READ, 0, &p, 1, probe);
    if (ret)
        return ret;
    const u8 *es = p + ext_super_offset;
    unsigned int magic = es[ext_magic_offset] | es[ext_magic_offset + 1] << 8;
    if (magic != EXT_SUPER_MAGIC)
        return 0;
    u32 log = (u32)es[ext_log_block_size] | (u32)es[ext_log_block_size + 1] << 8 |
              (u32)es[ext_log_block_size + 2] << 16 | (u32)es[ext_log_block_size + 3] << 24;
    return log <= ext_max_log ? 1024L << log : -EINVAL;
}

bool valid_block_size(unsigned long size) {
    return size >= SECTOR_SIZE && size <= PAGE_SIZE && !(size & (size - 1));
}

// The mount's block size from a holder-less probe open, or a negative errno.
long probe_block_size(dev_t dev, const simfs_options &opts, unsigned long *magic) {
    struct block_device *bdev = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
    if (IS_ERR(bdev))
        return PTR_ERR(bdev);
    long size = ext_block_size(bdev);
    blkdev_put(bdev, nullptr);
    *magic = size > 0 ? EXT_SUPER_MAGIC : SIMFS_MAGIC;
    if (size == 0)
        size = opts.block_size;
    if (size < 0)
        return size;
    return valid_block_size((unsigned long)size) ? size : -EINVAL;
}

// Writes a run of consecutive blocks taken from writeback. May sleep.
int write_run(struct simfs *fs, std::map<u64, block_buf>::iterator first, unsigned int nr) {
    u8 *bufs[max_bio_blocks];
    auto it = first;
    for (unsigned int i = 0; i < nr; i++, ++it)
        bufs[i] = it->second.data();
    unsigned int len = (unsigned int)fs->sb.s_blocksize;
    return device_io(fs->bdev, REQ_OP_WRITE, first->first * len, bufs, nr, len);
}

// Writes every block under writeback; failed blocks go back to dirty unless
// written again meanwhile. Call with flush_lock held. May sleep.
int write_back(struct simfs *fs) {
    std::vector<u64> failed;
    auto it = fs->writeback.begin();
    while (it != fs->writeback.end()) {
        auto first = it;
        unsigned int nr = 0;
        do {
            ++it;
            nr++;
        } while (it != fs->writeback.end() && nr < max_bio_blocks &&
                 it->first == first->first + nr);
        if (write_run(fs, first, nr)) {
            fs->write_errors++;
            for (auto f = first; f != it; ++f)
                failed.push_back(f->first);
        } else {
            fs->blocks_flushed += nr;
        }
    }
    std::lock_guard<std::mutex> g(fs->cache_lock);
    for (u64 b : failed)
        fs->dirty.try_emplace(b, std::move(fs->writeback[b]));
    fs->writeback.clear();
    return failed.empty() ? 0 : -EIO;
}

int simfs_sync_fs(struct super_block *sb, int wait) {
    (void)wait;
    return simfs_sync(sb);
}

// Entered with bd_holder_lock held, which it releases before syncing, as the
// kernel's file-system holder does.
void simfs_holder_sync(struct block_device *bdev) {
    struct super_block *sb = static_cast<struct super_block *>(bdev->bd_holder);

    mutex_unlock(&bdev->bd_holder_lock);
    simfs_sync(sb);
}

// Entered with bd_holder_lock held, like sync. As the kernel's file-system
// holder: an orderly removal writes the dirty data back while the device
// still takes it; nothing else to shut down here.
void simfs_mark_dead(struct block_device *bdev, bool surprise) {
    struct super_block *sb = static_cast<struct super_block *>(bdev->bd_holder);

    mutex_unlock(&bdev->bd_holder_lock);
    if (!surprise)
        simfs_sync(sb);
}

const struct super_operations simfs_super_ops = {simfs_sync_fs, nullptr, nullptr};
const struct blk_holder_ops simfs_holder_ops = {simfs_mark_dead, simfs_holder_sync};

struct simfs *new_simfs(dev_t dev, const simfs_options &opts, long block_size,
                        unsigned long magic) {
    struct simfs *fs = new simfs();
    fs->opts = opts;
    struct super_block *sb = &fs->sb;
    sb->s_dev = dev;
    sb->s_blocksize = (unsigned long)block_size;
    sb->s_blocksize_bits = (unsigned char)__builtin_ctzl((unsigned long)block_size);
    sb->s_magic = magic;
    sb->s_op = &simfs_super_ops;
    sb->s_fs_info = fs;
    snprintf(sb->s_id, sizeof(sb->s_id), "(%u,%u)", MAJOR(dev), MINOR(dev));
    sb_writers_init(sb);
    mutex_init(&fs->flush_lock);
    return fs;
}

void free_simfs(struct simfs *fs) {
    sb_writers_destroy(&fs->sb);
    delete fs;
}

// Publishes sb as the device's file system unless the device is frozen or
// already mounted. May sleep.
int attach_to_device(struct simfs *fs) {
    struct block_device *bdev = fs->bdev;
    int ret = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count > 0 || bdev->bd_super)
        ret = -EBUSY;
    else
        __atomic_store_n(&bdev->bd_super, &fs->sb, __ATOMIC_RELEASE);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return ret;
}

} // namespace

struct super_block *simfs_mount(dev_t dev, const struct simfs_options *given) {
    simfs_options opts = given ? *given : simfs_options();
    unsigned long magic = SIMFS_MAGIC;
    long block_size = probe_block_size(dev, opts, &magic);
    if (block_size < 0)
        return (struct super_block *)ERR_PTR(block_size);
    struct simfs *fs = new_simfs(dev, opts, block_size, magic);
    // The holder claim makes the complete super block visible to fsync_bdev.
    struct block_device *bdev =
        blkdev_get_by_dev(dev, BLK_OPEN_READ | BLK_OPEN_WRITE, &fs->sb, &simfs_holder_ops);
    long err = IS_ERR(bdev) ? PTR_ERR(bdev) : 0;
    if (err)
        goto free_fs;
    fs->bdev = bdev;
    fs->sb.s_bdev = bdev;
    fs->nr_blocks = bdev_nr_sectors(bdev) * SECTOR_SIZE / (u64)block_size;
    err = attach_to_device(fs);
    if (err)
        goto put_bdev;
    return &fs->sb;

put_bdev:
    blkdev_put(bdev, &fs->sb);
free_fs:
    free_simfs(fs);
    return (struct super_block *)ERR_PTR(err);
}

int simfs_unmount(struct super_block *sb) {
    struct simfs *fs = simfs_of(sb);
    struct block_device *bdev = fs->bdev;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    bool frozen = bdev->bd_fsfreeze_count > 0;
    if (!frozen)
        __atomic_store_n(&bdev->bd_super, (struct super_block *)nullptr, __ATOMIC_RELEASE);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    if (frozen)
        return -EBUSY;
    if (sb_writers_active(sb))
        platform_report_bug("simfs_unmount of %s with writes in flight", sb->s_id);
    simfs_files_release(sb);
    simfs_sync(sb);
    blkdev_put(bdev, sb);
    free_simfs(fs);
    return 0;
}

u64 simfs_nr_blocks(struct super_block *sb) {
    return simfs_of(sb)->nr_blocks;
}

int simfs_write_block(struct super_block *sb, u64 block, const void *data) {
    struct simfs *fs = simfs_of(sb);
    might_sleep();
    if (block >= fs->nr_blocks)
        return -EINVAL;
    int ret = 0;
    sb_start_write(sb);
    if (fs->opts.write_hook)
        fs->opts.write_hook(block);
    const u8 *bytes = static_cast<const u8 *>(data);
    if (fs->opts.write_through) {
        block_buf buf(bytes, bytes + sb->s_blocksize);
        u8 *p = buf.data();
        ret = device_io(fs->bdev, REQ_OP_WRITE, block * sb->s_blocksize, &p, 1,
                        (unsigned int)sb->s_blocksize);
        if (ret)
            fs->write_errors++;
    } else {
        std::lock_guard<std::mutex> g(fs->cache_lock);
        fs->dirty[block].assign(bytes, bytes + sb->s_blocksize);
    }
    if (!ret)
        fs->writes++;
    sb_end_write(sb);
    return ret;
}

int simfs_read_block(struct super_block *sb, u64 block, void *data) {
    struct simfs *fs = simfs_of(sb);
    might_sleep();
    if (block >= fs->nr_blocks)
        return -EINVAL;
    {
        std::lock_guard<std::mutex> g(fs->cache_lock);
        for (auto *cache : {&fs->dirty, &fs->writeback}) {
            auto it = cache->find(block);
            if (it != cache->end()) {
                memcpy(data, it->second.data(), sb->s_blocksize);
                return 0;
            }
        }
    }
    u8 *p = static_cast<u8 *>(data);
    return device_io(fs->bdev, REQ_OP_READ, block * sb->s_blocksize, &p, 1,
                     (unsigned int)sb->s_blocksize);
}

int simfs_write_stamp(struct super_block *sb, u64 block, u32 generation) {
    block_buf buf(sb->s_blocksize);
    simfs_stamp_fill(buf.data(), buf.size(), block, generation);
    return simfs_write_block(sb, block, buf.data());
}

const simfs_options &simfs_options_of(struct super_block *sb) {
    return simfs_of(sb)->opts;
}

int simfs_sync(struct super_block *sb) {
    struct simfs *fs = simfs_of(sb);
    might_sleep();
    int files = simfs_files_sync(sb);
    mutex_lock(&fs->flush_lock);
    bool empty;
    {
        std::lock_guard<std::mutex> g(fs->cache_lock);
        empty = fs->dirty.empty();
        fs->writeback.swap(fs->dirty);
    }
    int ret = 0;
    if (!empty) {
        fs->syncs++;
        ret = write_back(fs);
    }
    mutex_unlock(&fs->flush_lock);
    return ret ? ret : files;
}

// Stamp layout: 16-byte records {block (u64), generation (u32), check (u32)}
// where check = SIMFS_MAGIC ^ record index, so a block moved within the
// device or cut short does not decode.
void simfs_stamp_fill(void *buf, size_t len, u64 block, u32 generation) {
    u8 *p = static_cast<u8 *>(buf);
    for (size_t i = 0; i + 16 <= len; i += 16) {
        u32 check = SIMFS_MAGIC ^ (u32)(i / 16);
        memcpy(p + i, &block, 8);
        memcpy(p + i + 8, &generation, 4);
        memcpy(p + i + 12, &check, 4);
    }
}

bool simfs_stamp_decode(const void *buf, size_t len, u64 *block, u32 *generation) {
    const u8 *p = static_cast<const u8 *>(buf);
    if (len < 16 || len % 16)
        return false;
    u64 b;
    u32 g;
    memcpy(&b, p, 8);
    memcpy(&g, p + 8, 4);
    for (size_t i = 0; i < len; i += 16) {
        u64 rb;
        u32 rg, check;
        memcpy(&rb, p + i, 8);
        memcpy(&rg, p + i + 8, 4);
        memcpy(&check, p + i + 12, 4);
        if (rb != b || rg != g || check != (SIMFS_MAGIC ^ (u32)(i / 16)))
            return false;
    }
    *block = b;
    *generation = g;
    return true;
}

long simfs_dirty_blocks(struct super_block *sb) {
    struct simfs *fs = simfs_of(sb);
    std::lock_guard<std::mutex> g(fs->cache_lock);
    return (long)(fs->dirty.size() + fs->writeback.size());
}

struct simfs_stats simfs_get_stats(struct super_block *sb) {
    struct simfs *fs = simfs_of(sb);
    return {fs->writes.load(), fs->syncs.load(), fs->blocks_flushed.load(),
            fs->write_errors.load()};
}

long simfs_gate_waiting(struct super_block *sb) {
    return sb_writers_waiting(sb);
}
long simfs_gate_active(struct super_block *sb) {
    return sb_writers_active(sb);
}
bool simfs_is_frozen(struct super_block *sb) {
    return sb_freeze_level(sb) != SB_UNFROZEN;
}
