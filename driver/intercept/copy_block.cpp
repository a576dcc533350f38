// SPDX-License-Identifier: GPL-2.0
// Copy reads: the old contents of one block, read from the live device before
// a write overwrites them and handed to the session's IO thread to store.
#include "driver/common/log.h"
#include "driver/intercept/cow_request.h"
#include "driver/maps/spbm.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/blkdev.h"
#include "platform/slab.h"
#include "platform/string.h"

// Bytes a copy holds: one page at most.
static unsigned int copy_length(const struct cow_session *cs) {
    return cs->block_size < PAGE_SIZE ? cs->block_size : (unsigned int)PAGE_SIZE;
}

static sector_t block_sector(const struct cow_session *cs, u64 block) {
    return block * cs->block_size / SECTOR_SIZE;
}

// The copy read without its page, or NULL (logged). May sleep (GFP_NOIO).
static struct bio *alloc_copy_bio(struct cow_session *cs, u64 block, struct block_device *bdev) {
    struct bio *bio = bio_alloc_bioset(bdev, 1, REQ_OP_READ, GFP_NOIO, &cs->copy_bio_set);
    struct cbi *info;

    if (!bio)
        bio = bio_alloc_bioset(bdev, 1, REQ_OP_READ, GFP_NOIO, &cs->copy_bio_set);
    if (!bio) {
        vsk_err("COPY_BIO: Failed to allocate bio");
        return nullptr;
    }
    info = (struct cbi *)kmalloc(sizeof(*info), GFP_NOIO);
    if (!info) {
        vsk_err("COPY_BIO: Failed to allocate cbi.");
        bio_put(bio);
        return nullptr;
    }
    info->session = cs;
    info->page = nullptr;
    info->block = block;
    info->thread = 0;
    bio->bi_private = info;
    bio->bi_iter.bi_sector = block_sector(cs, block);
    bio->bi_opf = REQ_OP_READ;
    bio->bi_end_io = copy_block_endIO;
    // The copy serves every writer, so it is charged to none of their groups.
    bio_associate_blkg_root(bio);
    return bio;
}

// Frees a copy read that never went out, or came back unusable. Does not sleep.
static void free_copy_bio(struct bio *bio) {
    struct cbi *info = (struct cbi *)bio->bi_private;

    if (info->page)
        __free_page(info->page);
    kfree(info);
    bio->bi_private = nullptr;
    bio_put(bio);
}

// Bytes of the copy that lie on the device: a device whose size is no
// multiple of the block size ends inside its last block, and a read past its
// end would fail.
static unsigned int copy_read_length(const struct cow_session *cs, u64 block,
                                     struct block_device *bdev) {
    u64 device_bytes = bdev_nr_sectors(bdev) * SECTOR_SIZE;
    u64 start = block * cs->block_size;
    unsigned int len = copy_length(cs);

    if (start >= device_bytes)
        return 0;
    return device_bytes - start < len ? (unsigned int)(device_bytes - start) : len;
}

int cow_block(struct cow_session *cs, u64 block, struct block_device *bdev) {
    unsigned int len = copy_read_length(cs, block, bdev);
    struct bio *bio = alloc_copy_bio(cs, block, bdev);
    struct cbi *info;
    struct page *page;

    if (!bio)
        return 0;
    info = (struct cbi *)bio->bi_private;
    // Called from the submit routine: reclaim must not issue IO, which would
    // queue behind this task's own pending bios.
    page = alloc_page(GFP_NOIO);
    if (!page)
        page = alloc_page(GFP_NOIO | __GFP_HIGH);
    if (!page) {
        vsk_err("COPY_BIO: Failed to allocate page!");
        free_copy_bio(bio);
        return 0;
    }
    info->page = page;
    // What lies past the device's end is stored as zeros.
    if (len < copy_length(cs) && page_address(page))
        memset(page_address(page), 0, PAGE_SIZE);
    if (!len || bio_add_page(bio, page, len, 0) != (int)len) {
        vsk_err("COPY_BIO: Failed to add page!");
        free_copy_bio(bio);
        return 0;
    }
    inc_users(cs);
    submit_bio_noacct(bio);
    return 1;
}

// A failed read brought nothing to save: storing the page would put wrong
// contents into the snapshot, so the session fails instead. Does not sleep.
static void copy_read_failed(struct cow_session *cs, u64 block, struct bio *bio) {
    vsk_err("COPY_BIO: Failed to read block %llu for copy, status %d.", (unsigned long long)block,
            bio->bi_status);
    invalidate_session(cs, VSK_REASON_COPY_BLOCK_ENDIO_READ_ERROR);
    free_copy_bio(bio);
    spbm_unset_bit(cs->copying, block);
    wake_block_waiters(cs, block, 1);
    dec_users(cs);
}

// Turns the completed read into the store write the IO thread expects.
static void make_store_write(struct cow_session *cs, u64 block, struct bio *bio) {
    kfree(bio->bi_private);
    bio->bi_private = nullptr;
    bio->bi_end_io = write_block_endIO;
    bio->bi_iter.bi_sector = block_sector(cs, block); // partition-relative
    bio->bi_iter.bi_size = copy_length(cs);
    bio->bi_io_vec[0].bv_len = copy_length(cs); // a short read's zeros included
    bio->bi_iter.bi_idx = 0;
    bio->bi_iter.bi_bvec_done = 0;
    bio->bi_opf = REQ_OP_WRITE;
}

void copy_block_endIO(struct bio *bio) {
    struct cbi *info = (struct cbi *)bio->bi_private;
    struct cow_session *cs = info->session;
    u64 block = info->block;

    if (bio->bi_status != BLK_STS_OK) {
        copy_read_failed(cs, block, bio);
        return;
    }
    make_store_write(cs, block, bio);
    // The copy is queued before cowed is set and cowed before copying is
    // cleared: a claimed block is always copying or cowed, and a snapshot
    // read that finds it cowed is queued behind the copy. The bio may be
    // gone once queued.
    io_thread_queue_bio(cs->io_threads, bio);
    if (spbm_set_bit(cs->cowed, block) == 0) {
        vsk_err("Failed to set cowed bit on endIO!");
        invalidate_session(cs, VSK_REASON_COPY_BLOCK_ENDIO_COWED_SET_BIT);
    }
    spbm_unset_bit(cs->copying, block);
    wake_block_waiters(cs, block, 1);
    dec_users(cs);
}

void write_block_endIO(struct bio *bio) {
    for (unsigned short i = 0; i < bio->bi_vcnt; i++) {
        struct bio_vec *bv = &bio->bi_io_vec[i];

        if (!bv->bv_len)
            continue;
        for (unsigned int p = bv->bv_offset / PAGE_SIZE;
             p <= (bv->bv_offset + bv->bv_len - 1) / PAGE_SIZE; p++)
            __free_page(bv->bv_page + p);
    }
    bio_put(bio);
}
