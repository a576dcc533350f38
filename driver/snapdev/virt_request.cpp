// SPDX-License-Identifier: GPL-2.0
// The request path of the snapshot devices. A read's leading run of blocks
// never overwritten goes to the live partition in one piece; everything else
// is cut at block boundaries, and each piece follows its block's state: a
// block never overwritten is read from the live partition, a saved block is
// served by the IO thread from the backing store, and writes change the
// snapshot's own copy in the backing store. Waiting is done by resubmitting,
// never by sleeping on the block's state.
#include "driver/snapdev/virt_request.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/change_records.h"
#include "driver/intercept/cow_request.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "driver/store/io_thread.h"
#include "driver/store/store_map.h"
#include "platform/blkdev.h"
#include "platform/mm.h"
#include "platform/sched.h"
#include "platform/slab.h"

// A block of the session's own store, not written through the snapshot
// device: the tool wrote it with zeros and synced it before the freeze, so
// zeros are its frozen contents, while the live device holds saved blocks
// there. Does not sleep.
static bool frozen_store_block(struct cow_session *cs, u64 block) {
    return store_map_holds(smp_load_acquire(&cs->store_map), block) &&
           !spbm_check_bit(cs->cowed, block) && !spbm_check_bit(cs->copying, block);
}

// Completes a read with zeros. Does not sleep.
static void virt_read_zeros(struct bio *bio) {
    struct bvec_iter iter;
    struct bio_vec bv;

    bio_for_each_segment(bv, bio, iter) {
        char *addr = (char *)page_address(bv.bv_page);

        if (!addr) {
            bio_io_error(bio);
            return;
        }
        memset(addr + bv.bv_offset, 0, bv.bv_len);
    }
    bio_endio(bio);
}

static u64 virt_block(struct cow_session *cs, struct bio *bio) {
    return ((u64)bio->bi_iter.bi_sector << SECTOR_SHIFT) / cs->block_size;
}

// Cuts off the first `sectors` sectors and resubmits them as a piece chained
// to the rest; false when no piece could be had (logged). Inside a submit
// routine: no IO of our own to reclaim memory. May sleep.
static bool virt_split_front(struct cow_session *cs, struct bio *bio, u32 sectors) {
    struct bio *piece = bio_split(bio, (int)sectors, GFP_NOIO, &cs->bio_set);

    if (!piece) {
        vsk_err("VIRT_REQUEST: Failed to split bio.");
        return false;
    }
    bio_chain(piece, bio);
    submit_bio_noacct(piece);
    return true;
}

// Pieces already resubmitted complete on their own; their statuses reach the
// request through the chain.
static void virt_split_failed(struct cow_session *cs, struct bio *bio) {
    invalidate_session(cs, VSK_REASON_VIRT_FILE_SPLIT);
    bio_io_error(bio);
}

// The blocks the request touches, its first at *first. Does not sleep.
static u64 virt_blocks_spanned(struct cow_session *cs, struct bio *bio, u64 *first) {
    u64 end = ((u64)bio_end_sector(bio) << SECTOR_SHIFT) + cs->block_size - 1;

    *first = virt_block(cs, bio);
    return end / cs->block_size - *first;
}

// Gives back the reading bits of count blocks from first on. Does not sleep;
// callable from completion context.
static void release_reading_run(struct cow_session *cs, u64 first, u32 count) {
    for (u32 i = 0; i < count; i++)
        spbm_unset_bit(cs->reading, first + i);
    wake_block_waiters(cs, first, count);
}

// Takes the reading bits of the leading run of untouched blocks, at most n
// from first on: the run's length, 0 when first itself is busy or saved, -1
// when a bit could not be set (logged, the session failed, no bit kept).
// Called with session_list_lock held.
static long claim_untouched_run(struct cow_session *cs, u64 first, u32 n) {
    u32 run = 0;

    while (run < n && !spbm_check_bit(cs->copying, first + run) &&
           !spbm_check_bit(cs->cowed, first + run) && !spbm_check_bit(cs->reading, first + run) &&
           !store_map_holds(smp_load_acquire(&cs->store_map), first + run)) {
        if (!spbm_set_bit(cs->reading, first + run)) {
            vsk_err("Read failed to set reading bit %llu", (unsigned long long)(first + run));
            invalidate_session(cs, VSK_REASON_VIRT_READ_BIT);
            release_reading_run(cs, first, run);
            return -1;
        }
        run++;
    }
    return run;
}

// A read over several blocks goes to the live partition as one request for
// its leading run of untouched blocks, each of them holding its reading bit
// as a read of that block alone would; the rest is resubmitted and cut again.
// False when the first block is busy or saved: the read is cut block by
// block instead. May sleep.
static bool virt_read_run(struct cow_session *cs, struct block_device *bdev, struct bio *bio) {
    u64 first;
    u64 spanned = virt_blocks_spanned(cs, bio, &first);
    u32 n = spanned < VSK_READ_RUN_MAX ? (u32)spanned : VSK_READ_RUN_MAX;
    struct bio *piece = bio;
    long run;

    down(&session_list_lock);
    run = claim_untouched_run(cs, first, n);
    up(&session_list_lock);
    if (run == 0)
        return false;
    if (run < 0) {
        bio_io_error(bio);
        return true;
    }
    if ((u64)run < spanned) {
        u64 end = (first + (u64)run) * (cs->block_size >> SECTOR_SHIFT);

        piece = bio_split(bio, (int)(end - bio->bi_iter.bi_sector), GFP_NOIO, &cs->bio_set);
        if (!piece) {
            vsk_err("VIRT_REQUEST: Failed to split bio.");
            release_reading_run(cs, first, (u32)run);
            virt_split_failed(cs, bio);
            return true;
        }
        bio_chain(piece, bio);
    }
    virt_forward_run(cs, bdev, first, (u32)run, piece);
    if (piece != bio)
        submit_bio_noacct(bio);
    return true;
}

static void virt_request_cut(struct cow_session *cs, struct block_device *bdev, struct bio *bio) {
    u32 spb = cs->block_size >> SECTOR_SHIFT;
    u32 e;

    if (!op_is_write(bio->bi_opf) && bio_sectors(bio) > 0 &&
        (bio->bi_iter.bi_sector % spb) + bio_sectors(bio) > spb && virt_read_run(cs, bdev, bio))
        return;

    // One piece a call, the rest resubmitted: it comes back here once the
    // piece went out. A second split now would wait for the set's pool while
    // the first piece still waits on this task's submission list.
    if (bio->bi_iter.bi_size > cs->block_size) {
        if (!virt_split_front(cs, bio, spb)) {
            virt_split_failed(cs, bio);
            return;
        }
        submit_bio_noacct(bio);
        return;
    }
    e = (u32)(bio->bi_iter.bi_sector % spb);
    if (e + bio_sectors(bio) <= spb) {
        if (op_is_write(bio->bi_opf))
            _virt_request_write(cs, bdev, bio);
        else
            _virt_request_read(cs, bdev, bio);
        return;
    }
    if (!virt_split_front(cs, bio, spb - e)) {
        virt_split_failed(cs, bio);
        return;
    }
    submit_bio_noacct(bio);
}

void virt_request(struct bio *bio) {
    struct clone *clone = get_blkdev_replica(bio->bi_bdev->bd_disk->first_minor);

    if (!clone) {
        vsk_err("IO on virtual device without clone!");
        bio_io_error(bio);
        return;
    }
    if (!clone->bdev) {
        vsk_err("clone with no bdev!");
        bio_io_error(bio);
        return;
    }
    if (!is_valid_session(clone->session)) {
        bio_io_error(bio);
        return;
    }
    virt_request_cut(clone->session, clone->bdev, bio);
}

void _virt_request_read(struct cow_session *cs, struct block_device *bdev, struct bio *bio) {
    u64 block = virt_block(cs, bio);
    bool saved;
    long run;

    down(&session_list_lock);
    if (frozen_store_block(cs, block)) {
        up(&session_list_lock);
        virt_read_zeros(bio);
        return;
    }
    run = claim_untouched_run(cs, block, 1);
    saved = run == 0 && spbm_check_bit(cs->cowed, block) && !spbm_check_bit(cs->reading, block);
    up(&session_list_lock);
    if (run > 0) {
        _virt_request_forward(cs, bdev, block, bio);
        return;
    }
    if (run < 0) {
        bio_io_error(bio);
        return;
    }
    if (saved) {
        _virt_request_submit(cs, block, bio);
        return;
    }
    // A copy of the block is under way, or another read of it is on the live
    // partition: come back once that has settled.
    submit_bio_noacct(bio);
}

// Records of finished forwarded reads, kept for the next ones: a read would
// otherwise pay an allocation and a free, which cost about as much as the
// rest of its bookkeeping together. Freed at unload.
static DEFINE_SPINLOCK(fi_pool_lock); // guards fi_pool and fi_pool_count; irqsave
static struct fi *fi_pool;            // chained through next
static unsigned int fi_pool_count;    // records in fi_pool, at most VSK_FI_POOL_MAX

// A record from the pool, else a new one; NULL without memory. Does not sleep
// on a pooled record; may sleep otherwise.
static struct fi *fi_get(void) {
    unsigned long flags;
    struct fi *fi;

    spin_lock_irqsave(&fi_pool_lock, flags);
    fi = fi_pool;
    if (fi) {
        fi_pool = fi->next;
        fi_pool_count--;
    }
    spin_unlock_irqrestore(&fi_pool_lock, flags);
    if (!fi)
        fi = (struct fi *)kmalloc(sizeof(*fi), GFP_NOIO);
    return fi;
}

// Keeps the record for a later read, or frees it when the pool is full.
// Does not sleep; callable from completion context.
static void fi_put(struct fi *fi) {
    unsigned long flags;

    spin_lock_irqsave(&fi_pool_lock, flags);
    if (fi_pool_count < VSK_FI_POOL_MAX) {
        fi->next = fi_pool;
        fi_pool = fi;
        fi_pool_count++;
        fi = nullptr;
    }
    spin_unlock_irqrestore(&fi_pool_lock, flags);
    kfree(fi);
}

void drain_fi_pool(void) {
    unsigned long flags;
    struct fi *fi;

    spin_lock_irqsave(&fi_pool_lock, flags);
    fi = fi_pool;
    fi_pool = nullptr;
    fi_pool_count = 0;
    spin_unlock_irqrestore(&fi_pool_lock, flags);
    while (fi) {
        struct fi *next = fi->next;

        kfree(fi);
        fi = next;
    }
}

void _virt_request_forward(struct cow_session *cs, struct block_device *bdev, u64 block,
                           struct bio *bio) {
    virt_forward_run(cs, bdev, block, 1, bio);
}

void virt_forward_run(struct cow_session *cs, struct block_device *bdev, u64 block, u32 count,
                      struct bio *bio) {
    struct fi *fi = fi_get();

    if (!fi) {
        vsk_err("VIRT_REQUEST_READ: Failed to allocate fi.");
        release_reading_run(cs, block, count);
        bio_io_error(bio);
        return;
    }
    fi->session = cs;
    fi->block = block;
    fi->count = count;
    fi->saved_end_io = bio->bi_end_io;
    fi->saved_private = bio->bi_private;

    // Clearing the remapped mark makes the platform add the partition's
    // start again when the read is resubmitted to the partition.
    bio->bi_bdev = bdev;
    bio_clear_flag(bio, BIO_REMAPPED);
    bio->bi_end_io = forward_endIO;
    bio->bi_private = fi;
    inc_users(cs);
    submit_bio_noacct(bio);
}

void forward_endIO(struct bio *bio) {
    struct fi *fi = (struct fi *)bio->bi_private;
    struct cow_session *cs = fi->session;

    // A read of a removed disk fails: the session fails with it at once, not
    // only at the IO thread's next look. Any other failing block leaves the
    // session as it is; the reader gets the error.
    if (bio->bi_status != BLK_STS_OK)
        fail_session_if_device_gone(cs);
    release_reading_run(cs, fi->block, fi->count);
    bio->bi_private = fi->saved_private;
    bio->bi_end_io = fi->saved_end_io;
    fi_put(fi);
    // The chain has used up the request's remaining count to get here; one
    // more lets this completion run the restored routine.
    atomic_inc(&bio->__bi_remaining);
    bio_endio(bio);
    dec_users(cs);
}

// Called with session_list_lock held; releases it.
static void virt_copying_bit_failed(struct cow_session *cs, u64 block, struct bio *bio,
                                    const char *reason) {
    vsk_err("Write failed to set copying bit %llu", (unsigned long long)block);
    invalidate_session(cs, reason);
    up(&session_list_lock);
    bio_io_error(bio);
}

void _virt_request_write(struct cow_session *cs, struct block_device *bdev, struct bio *bio) {
    u64 block = virt_block(cs, bio);
    u32 spb = cs->block_size >> SECTOR_SHIFT;
    int copying, cowed, reading;

    down(&session_list_lock);
    copying = spbm_check_bit(cs->copying, block);
    cowed = spbm_check_bit(cs->cowed, block);
    reading = spbm_check_bit(cs->reading, block);
    // A tracker in error records nothing until the next start trusts it again.
    if (cs->cts && !READ_ONCE(cs->cts->error))
        record_change(cs->cts, bio, 1);

    // A snapshot read of the block is on the live partition while the block
    // is not saved, and only that keeps the live writes of the block back:
    // saving the block now would let them overtake the read, which would
    // then return neither the snapshot's contents nor this write's. So the
    // write waits for the read as it does for a copy.
    if (copying || reading) {
        up(&session_list_lock);
        if (current_outstanding_writes() == 0)
            io_schedule();
        submit_bio_noacct(bio);
        return;
    }
    if (cowed) {
        up(&session_list_lock);
        _virt_request_submit(cs, block, bio);
        return;
    }
    if (bio->bi_iter.bi_sector % spb != 0 || bio->bi_iter.bi_size != cs->block_size) {
        // The untouched part of the block must keep its snapshot contents:
        // save the old block first, and apply this write on top of it later.
        if (!spbm_set_bit(cs->copying, block)) {
            virt_copying_bit_failed(cs, block, bio, VSK_REASON_VIRT_COPYING_BIT);
            return;
        }
        up(&session_list_lock);
        if (!cow_block(cs, block, bdev)) {
            vsk_err("Write failed to copy block %llu", (unsigned long long)block);
            invalidate_session(cs, VSK_REASON_VIRT_WRITE_COW);
            bio_io_error(bio);
            return;
        }
        submit_bio_noacct(bio);
        return;
    }
    // A whole block becomes the block's saved contents as it is.
    if (!spbm_set_bit(cs->copying, block)) {
        virt_copying_bit_failed(cs, block, bio, VSK_REASON_VIRT_FWC_COPY_BIT);
        return;
    }
    up(&session_list_lock);
    _virt_request_submit(cs, block, bio);
}

void _virt_request_submit(struct cow_session *cs, u64 block, struct bio *bio) {
    // Read before queuing: the IO thread may complete and free the request
    // at once.
    bool write = op_is_write(bio->bi_opf);

    submit(cs, cs->io_threads->threads[0], bio);
    if (!write)
        return;
    // As with a copy's completion: queued first, then cowed, then no longer
    // copying, so the block is at every moment copying or cowed.
    if (!spbm_set_bit(cs->cowed, block)) {
        vsk_err("Failed to set cowed bit on endIO!");
        invalidate_session(cs, VSK_REASON_VIRT_SUBMIT_COPY_BIT);
    }
    spbm_unset_bit(cs->copying, block);
}

void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio) {
    // The thread ended after the session was checked: nobody would take it.
    if (!io_thread_enqueue(cs->io_threads, iot, bio))
        bio_io_error(bio);
}
