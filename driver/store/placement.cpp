#include "driver/store/placement.h"

#include "driver/common/log.h"
#include "driver/maps/extent_map.h"
#include "driver/session/session.h"
#include "platform/fs.h"
#include "platform/mm.h"

#ifndef FALLOC_FL_ZERO_RANGE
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
};

struct user_buffer *pickUB(int rw, loff_t pos, long len, struct user_buffer *read_ub,
                           struct user_buffer *write_ub) {
    if (rw == 1)
        return write_ub;
    return ub_holds(write_ub, pos, len) ? write_ub : read_ub;
}

// File offset of the first byte of a slot. Does not sleep.
static loff_t slot_pos(const struct cow_session *cs, u64 slot) {
    return (loff_t)(slot * cs->blocks_per_chunk * cs->block_size);
}

// Moves one piece at pos through the window pickUB chooses. read_ub must
// never serve bytes older than the newest stored ones: a write over its range
// empties it, and a file read into it first pushes out dirty write_ub bytes of
// the range it is about to read. May sleep.
static int store_transfer(struct store_ctx *c, struct bio_vec *bvec, loff_t pos) {
    long len = bvec->bv_len;
    struct user_buffer *ub = pickUB(c->rw, pos, len, c->read_ub, c->write_ub);

    if (c->rw == 1 && ub_overlaps(c->read_ub, pos, len))
        reset_ub(c->read_ub);
    if (c->rw == 0 && ub == c->read_ub && !ub_holds(ub, pos, len) && c->write_ub->dirty &&
        ub_overlaps(c->write_ub, pos, ub->size) && flush_ub(c->file, c->write_ub, 0) < 0) {
        vsk_err("An error occurred while reading from backing buffer!");
        return 0;
    }
    return bvec_to_file_f_op(c->rw, c->file, ub, bvec, pos);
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
    pos = slot_pos(c->cs, *slot);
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
    u32 index = (u32)(block % c->cs->blocks_per_chunk);
    u64 slot;

    if (chunk_slot(c, block, false, &slot))
        return -1;
    return store_transfer(c, bvec, slot_pos(c->cs, slot) + (loff_t)index * c->cs->block_size);
}

int processBlock(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                 struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                 int rw, u64 block, struct bio_vec *bvec) {
    struct store_ctx c = {cs, next_slot, read_ub, write_ub, chunk_map, file, rw};

    return process_block(&c, block, bvec);
}

int processBlocks(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                  struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                  int rw, sector_t sector, struct bio_vec *bvec) {
    u64 block = (u64)sector * 512 / cs->block_size;
    int ret = processBlock(cs, next_slot, read_ub, write_ub, chunk_map, file, rw, block, bvec);

    if (ret != (int)cs->block_size) {
        vsk_err("Failed to do IO on block, return value %d expected %d", ret, (int)bvec->bv_len);
        return 0;
    }
    return (int)cs->block_size;
}

int processSectors(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                   struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                   int rw, sector_t sector, struct bio_vec *bvec) {
    struct store_ctx c = {cs, next_slot, read_ub, write_ub, chunk_map, file, rw};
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
    if (((u64)sector * 512) % cs->block_size == 0 && bvec->bv_len == cs->block_size)
        return processBlocks(cs, next_slot, read_ub, write_ub, chunk_map, file, rw, sector, bvec);
    return processSectors(cs, next_slot, read_ub, write_ub, chunk_map, file, rw, sector, bvec);
}

// A page for the zero blocks, with one more try from the reserves. May sleep.
static struct page *alloc_zero_page(void) {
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
