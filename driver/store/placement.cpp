// SPDX-License-Identifier: GPL-2.0
#include "driver/store/placement.h"

#include "driver/common/log.h"
#include "driver/maps/extent_map.h"
#include "driver/session/session.h"
#include "driver/store/store_map.h"
#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/mm.h"

#ifndef FALLOC_FL_ZERO_RANGE
// For headers that lack the flag; a filesystem that rejects it with -EOPNOTSUPP sends zeroBlocks
// to its write loop.
#define FALLOC_FL_ZERO_RANGE 0x10
#endif

// The placement state of one IO thread, gathered for the helpers below.
struct store_ctx {
    struct cow_session *cs;
    u64 *next_slot;
    struct user_buffer *read_ub;
    struct user_buffer *write_ub;
    struct extent_map *chunk_map;
    struct file *file;
    int rw;
    const struct store_map *map; // the store's extents on the device, or NULL
};

struct user_buffer *pickUB(int rw, loff_t pos, long len, struct user_buffer *read_ub,
                           struct user_buffer *write_ub) {
    if (rw == 1)
        return write_ub;
    // Bytes in write_ub may not have reached the file yet, so a read they fully cover must come
    // from there.
    return ub_holds(write_ub, pos, len) ? write_ub : read_ub;
}

// File offset of the first byte of a slot. Does not sleep.
static loff_t slot_pos(const struct cow_session *cs, u64 slot) {
    // With 32 blocks of 4096 bytes per chunk, slot 3 starts at 393216.
    return (loff_t)(slot * cs->blocks_per_chunk * cs->block_size);
}

// Fails the session for a backing file cut under it. Does not sleep.
static void store_cut(struct store_ctx *c, loff_t size, loff_t pos, long len) {
    vsk_err("session vsk%d: the backing file was cut under the session: %lld bytes, after "
            "%lld; store bytes %lld..%lld are gone",
            c->cs->session_id, (long long)size, (long long)c->cs->store_size_seen, (long long)pos,
            (long long)(pos + len));
    invalidate_session(c->cs, VSK_REASON_STORE_CHANGED);
}

// Whether the file is no smaller than the thread has seen it: only the
// thread makes it grow, and a slot it zeroed again after a truncation would
// serve zeros as saved blocks. Checked before every transfer and every
// zeroing, so that nothing the thread does hides a cut. Does not sleep.
static bool store_not_cut(struct store_ctx *c, loff_t pos, long len) {
    loff_t size = c->file ? i_size_read(file_inode(c->file)) : 0;

    if (!c->file)
        return true;
    if (size < c->cs->store_size_seen) {
        store_cut(c, size, pos, len);
        return false;
    }
    c->cs->store_size_seen = size;
    return true;
}

// Whether a read through read_ub finds its bytes inside the file: a slot
// past the file's end was cut off under the session, and its zeros are no
// saved block. Otherwise the session fails. Does not sleep.
static bool store_holds(struct store_ctx *c, loff_t pos, long len) {
    loff_t size = c->file ? i_size_read(file_inode(c->file)) : 0;

    if (!c->file || pos + len <= size)
        return true;
    store_cut(c, size, pos, len);
    return false;
}

// Moves one piece at pos through the window pickUB chooses. read_ub must
// never serve bytes older than the newest stored ones: a write over its range
// empties it, and a file read into it first pushes out dirty write_ub bytes of
// the range it is about to read. May sleep.
static int store_transfer(struct store_ctx *c, struct bio_vec *bvec, loff_t pos) {
    long len = bvec->bv_len;
    struct user_buffer *ub;

    if (c->map) {
        if (!store_still_mapped(c->cs, c->map, c->file))
            return 0;
        return store_device_transfer(c->cs, c->map, c->rw, bvec, (u64)pos);
    }
    if (!store_not_cut(c, pos, len))
        return 0;
    ub = pickUB(c->rw, pos, len, c->read_ub, c->write_ub);

    if (c->rw == 1 && ub_overlaps(c->read_ub, pos, len))
        reset_ub(c->read_ub);
    if (c->rw == 0 && ub == c->read_ub && !ub_holds(ub, pos, len) && c->write_ub->dirty &&
        ub_overlaps(c->write_ub, pos, ub->size) && flush_ub(c->file, c->write_ub, 0) < 0) {
        vsk_err("An error occurred while reading from backing buffer!");
        return 0;
    }
    if (ub == c->read_ub && !store_holds(c, pos, len))
        return 0;
    return bvec_to_file_f_op(c->rw, c->file, ub, bvec, pos);
}

// Whether the next slot lies inside the mapped store; a full store fails the
// session with the size that would hold every chunk of the device. Does not
// sleep.
static bool slot_fits(struct store_ctx *c, u64 chunk) {
    struct cow_session *cs = c->cs;
    u64 chunk_bytes = (u64)cs->blocks_per_chunk * cs->block_size;
    u64 device_chunks = (bdev_nr_sectors(cs->bdev) * SECTOR_SIZE + chunk_bytes - 1) / chunk_bytes;

    if ((*c->next_slot + 1) * chunk_bytes <= c->map->store_bytes)
        return true;
    vsk_err("session vsk%d: the store of %llu bytes is full: chunk %llu needs slot %llu; a store "
            "of %llu bytes holds every chunk of the device",
            cs->session_id, (unsigned long long)c->map->store_bytes, (unsigned long long)chunk,
            (unsigned long long)*c->next_slot, (unsigned long long)(device_chunks * chunk_bytes));
    invalidate_session(cs, VSK_REASON_STORE_FULL);
    return false;
}

// The slot of chunk in *slot; a chunk written for the first time gets the next
// slot, zeroed. -1 after a log line when the chunk has no slot and cannot get
// one. `sectors` selects the sector path's wording. May sleep.
static int chunk_slot(struct store_ctx *c, u64 block, bool sectors, u64 *slot) {
    u64 chunk = block / c->cs->blocks_per_chunk;
    struct extent_node *node = extent_search(c->chunk_map, chunk);
    loff_t pos;

    if (node) {
        *slot = node->slot;
        return 0;
    }
    if (c->rw != 1) {
        vsk_err("READ BEFORE WRITE: blk: %llu, RW: %llu, POS: %lld", (unsigned long long)block,
                (unsigned long long)c->rw, (long long)*c->next_slot);
        return -1;
    }
    if (c->map && !slot_fits(c, chunk))
        return -1;
    if (!extent_add(c->chunk_map, chunk, *c->next_slot)) {
        if (sectors)
            vsk_err("processSectors: Failed to add extent %llu -> %llu", (unsigned long long)chunk,
                    (unsigned long long)*c->next_slot);
        else
            vsk_err("processBlocks: Failed to add extent %llu -> %llu ", (unsigned long long)chunk,
                    (unsigned long long)*c->next_slot);
        return -1;
    }
    *slot = (*c->next_slot)++;
    // A mapped store was written in full before the start.
    if (c->map)
        return 0;
    pos = slot_pos(c->cs, *slot);
    if (!store_not_cut(c, pos, VSK_CHUNK_SIZE))
        return -1;
    if (ub_overlaps(c->read_ub, pos, VSK_CHUNK_SIZE))
        reset_ub(c->read_ub);
    if (!zeroBlocks(c->file, c->write_ub, pos, c->cs->block_size, c->cs->blocks_per_chunk)) {
        if (sectors)
            vsk_err("processSectors: Failed to zero out extent %llu -> %llu",
                    (unsigned long long)chunk, (unsigned long long)*slot);
        else
            vsk_err("processBlocks: Failed to zero out extent %llu -> %llu",
                    (unsigned long long)chunk, (unsigned long long)*slot);
        return -1;
    }
    return 0;
}

static int process_block(struct store_ctx *c, u64 block, struct bio_vec *bvec) {
    // Block 70 at 32 blocks per chunk is chunk 2, index 6: 24576 bytes into its slot when blocks
    // are 4096 bytes.
    u32 index = (u32)(block % c->cs->blocks_per_chunk);
    u64 slot;

    if (chunk_slot(c, block, false, &slot))
        return -1;
    return store_transfer(c, bvec, slot_pos(c->cs, slot) + (loff_t)index * c->cs->block_size);
}

int processBlock(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                 struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                 int rw, u64 block, struct bio_vec *bvec) {
    struct store_ctx c = {cs,        next_slot, read_ub, write_ub,
                          chunk_map, file,      rw,      smp_load_acquire(&cs->store_map)};

    return process_block(&c, block, bvec);
}

int processBlocks(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                  struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                  int rw, sector_t sector, struct bio_vec *bvec) {
    u64 block = (u64)sector * 512 / cs->block_size;
    int ret = processBlock(cs, next_slot, read_ub, write_ub, chunk_map, file, rw, block, bvec);

    // Folds a short transfer and the -1 of a failed placement into 0, so on this path processBVEC
    // reports failure as 0.
    if (ret != (int)cs->block_size) {
        vsk_err("Failed to do IO on block, return value %d expected %d", ret, (int)bvec->bv_len);
        return 0;
    }
    return (int)cs->block_size;
}

int processSectors(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                   struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                   int rw, sector_t sector, struct bio_vec *bvec) {
    struct store_ctx c = {cs,        next_slot, read_ub, write_ub,
                          chunk_map, file,      rw,      smp_load_acquire(&cs->store_map)};
    u32 B = cs->block_size;
    u64 last = (u64)sector + bvec->bv_len / 512;
    int done = 0;

    for (u64 s = sector; s < last; s++) {
        u64 block = s * 512 / B;
        u64 in_block = s % (B / 512);
        u32 index = (u32)(block % cs->blocks_per_chunk);
        struct bio_vec sub = {bvec->bv_page, 512, bvec->bv_offset + (unsigned int)done};
        u64 slot;
        int ret;

        if (chunk_slot(&c, block, true, &slot))
            return -1;
        ret = store_transfer(&c, &sub,
                             slot_pos(cs, slot) + (loff_t)index * B + (loff_t)in_block * 512);
        if (ret != 512) {
            vsk_err("Failed to do IO on sector, return value %d", ret);
            return done;
        }
        done += 512;
    }
    return done;
}

int processBVEC(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                int rw, sector_t sector, struct bio_vec *bvec) {
    // An aligned single block cannot straddle two chunks, so one slot lookup is enough for it.
    if (((u64)sector * 512) % cs->block_size == 0 && bvec->bv_len == cs->block_size)
        return processBlocks(cs, next_slot, read_ub, write_ub, chunk_map, file, rw, sector, bvec);
    return processSectors(cs, next_slot, read_ub, write_ub, chunk_map, file, rw, sector, bvec);
}

// A page for the zero blocks, with one more try from the reserves. May sleep.
static struct page *alloc_zero_page(void) {
    // GFP_NOFS keeps memory reclaim from re-entering filesystem code while the store is being
    // written.
    struct page *page = alloc_page(GFP_NOFS);

    if (!page)
        page = alloc_page(GFP_NOFS | __GFP_HIGH);
    return page;
}

int zeroBlocks(struct file *file, struct user_buffer *ub, loff_t pos, u32 block_size, u32 count) {
    struct bio_vec zero;
    struct page *page;
    void *kaddr;
    u32 written = 0;
    long ret;

    if (file && file->f_op->fallocate) {
        // Freeze protection as vfs_fallocate takes it.
        file_start_write(file);
        ret = file->f_op->fallocate(file, FALLOC_FL_ZERO_RANGE, pos, (u32)(block_size * count));
        file_end_write(file);
        if (ret == 0)
            return 1;
        if (ret != -EOPNOTSUPP)
            vsk_err_ratelimited("zeroBlock: fallocate failed: %d", (int)ret);
    }
    page = alloc_zero_page();
    if (!page) {
        vsk_err("zeroBlock: Failed to allocate page!");
        return 0;
    }
    kaddr = page_address(page);
    if (kaddr)
        memset(kaddr, 0, block_size);
    zero = {page, block_size, 0};
    for (; written < count; written++) {
        if (bvec_to_file_f_op(1, file, ub, &zero, pos) != (int)block_size)
            break;
        pos += block_size;
    }
    __free_page(page);
    return written == count;
}
