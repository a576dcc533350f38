// SPDX-License-Identifier: GPL-2.0
// Bios and bio sets: allocation, vectors, iterators, chaining and completion.
//
// A bio and its inline vectors are one kmalloc allocation, with the bio set's
// front pad in front, so the model's leak check and fault injection see every
// bio. Each bio set counts its live bios; bioset_exit reports those left.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/model/bugs.h"
#include "platform/model/tasks.h"
#include "kernel/percpu_internal.h"

// The rescuer of a set: a kernel thread that submits the bios handed to it.
struct bio_rescuer {
    std::mutex lock; // guards queue and stopping
    std::condition_variable work;
    std::deque<struct bio *> queue;
    bool stopping = false;
    struct task_struct *task = nullptr;
};

struct bio_set_pool {
    percpu_count live;              // bios allocated from the set and not yet freed
    bio_rescuer *rescuer = nullptr; // with BIOSET_NEED_RESCUER
};

namespace {

bio_set_pool fs_pool;

// Releases what a bio holds and frees its memory. Does not sleep.
void bio_free(struct bio *bio) {
    struct bio_set *bs = bio->bi_pool;
    bio_uninit(bio);
    if (!bs)
        return;
    if (bs->pool)
        bs->pool->live.add(-1);
    kfree((char *)bio - bs->front_pad);
}

void bio_chain_endio(struct bio *bio) {
    // Never called: bio_endio walks chains itself so that a long chain does
    // not nest one call per link.
    (void)bio;
}

// Drops one of the bio's outstanding completions; true when it was the last.
// The flag word is read and cleared with atomics: completions of one chain
// run on several threads at once.
bool bio_remaining_done(struct bio *bio) {
    if (!(__atomic_load_n(&bio->bi_flags, __ATOMIC_SEQ_CST) & (1U << BIO_CHAIN)))
        return true;
    int left = atomic_dec_return(&bio->__bi_remaining);
    if (left < 0)
        platform_report_bug("bio_endio: bio %p completed more often than chained", (void *)bio);
    if (left != 0)
        return false;
    __atomic_fetch_and(&bio->bi_flags, (unsigned short)~(1U << BIO_CHAIN), __ATOMIC_SEQ_CST);
    return true;
}

// Passes a child's status to its parent unless the parent already failed.
void bio_set_status_once(struct bio *parent, blk_status_t status) {
    blk_status_t ok = BLK_STS_OK;
    if (status != BLK_STS_OK)
        __atomic_compare_exchange_n(&parent->bi_status, &ok, status, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
}

void rescuer_loop(bio_rescuer *r) {
    std::unique_lock<std::mutex> lk(r->lock);
    for (;;) {
        r->work.wait(lk, [r] { return r->stopping || !r->queue.empty(); });
        if (r->queue.empty())
            return;
        struct bio *bio = r->queue.front();
        r->queue.pop_front();
        lk.unlock();
        submit_bio_noacct(bio);
        lk.lock();
    }
}

bio_rescuer *start_rescuer() {
    bio_rescuer *r = new bio_rescuer();
    r->task = platform_start_kthread("bioset", [r] { rescuer_loop(r); });
    return r;
}

void stop_rescuer(bio_rescuer *r) {
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->stopping = true;
    }
    r->work.notify_one();
    platform_join_task(r->task);
    delete r;
}

// True when a bio of bs waits on the calling task's submission lists.
bool parked_bio_of(struct bio_set *bs) {
    struct bio_list *lists = current->bio_list;
    struct bio *bio;
    if (!lists)
        return false;
    for (int i = 0; i < 2; i++)
        bio_list_for_each(bio, &lists[i]) if (bio->bi_pool == bs) return true;
    return false;
}

// Moves the parked bios of bs from the task's lists to the set's rescuer,
// keeping the others in order, as the kernel's punt_bios_to_rescuer.
void punt_bios_to_rescuer(struct bio_set *bs) {
    bio_rescuer *r = bs->pool->rescuer;
    struct bio_list *lists = current->bio_list;
    std::deque<struct bio *> punted;
    for (int i = 0; i < 2; i++) {
        struct bio_list keep;
        bio_list_init(&keep);
        while (struct bio *bio = bio_list_pop(&lists[i])) {
            if (bio->bi_pool == bs)
                punted.push_back(bio);
            else
                bio_list_add(&keep, bio);
        }
        lists[i] = keep;
    }
    if (punted.empty())
        return;
    {
        std::lock_guard<std::mutex> g(r->lock);
        for (struct bio *bio : punted)
            r->queue.push_back(bio);
    }
    r->work.notify_one();
}

// The set's memory for a bio: the allocation, and with a rescuer one more
// try after the parked bios went to it.
char *pool_alloc(struct bio_set *bs, size_t bytes, gfp_t gfp) {
    bool rescuable = bs->pool && bs->pool->rescuer && parked_bio_of(bs);
    if (gfpflags_allow_blocking(gfp) && !rescuable && parked_bio_of(bs))
        platform_report_bug("bio_alloc_bioset: a bio of set %p is parked on current->bio_list "
                            "and the set has no rescuer: the allocation may wait for it forever",
                            (void *)bs);
    char *mem = (char *)kmalloc(bytes, gfp);
    if (!mem && rescuable && gfpflags_allow_blocking(gfp)) {
        punt_bios_to_rescuer(bs);
        mem = (char *)kmalloc(bytes, gfp);
    }
    return mem;
}

} // namespace

struct bio_set fs_bio_set = {0, BIO_POOL_SIZE, BIOSET_NEED_BVECS, &fs_pool};

int blk_status_to_errno(blk_status_t status) {
    switch (status) {
    case BLK_STS_OK:
        return 0;
    case BLK_STS_NOTSUPP:
        return -EOPNOTSUPP;
    case BLK_STS_TIMEOUT:
        return -ETIMEDOUT;
    case BLK_STS_NOSPC:
        return -ENOSPC;
    case BLK_STS_RESOURCE:
        return -ENOMEM;
    case BLK_STS_AGAIN:
        return -EAGAIN;
    default:
        return -EIO;
    }
}

blk_status_t errno_to_blk_status(int error) {
    switch (error) {
    case 0:
        return BLK_STS_OK;
    case -EOPNOTSUPP:
        return BLK_STS_NOTSUPP;
    case -ETIMEDOUT:
        return BLK_STS_TIMEOUT;
    case -ENOSPC:
        return BLK_STS_NOSPC;
    case -ENOMEM:
        return BLK_STS_RESOURCE;
    case -EAGAIN:
        return BLK_STS_AGAIN;
    default:
        return BLK_STS_IOERR;
    }
}

int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags) {
    struct bio_set_pool *pool = (struct bio_set_pool *)kzalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool)
        return -ENOMEM;
    new (pool) bio_set_pool();
    if (flags & BIOSET_NEED_RESCUER)
        pool->rescuer = start_rescuer();
    bs->front_pad = front_pad;
    bs->pool_size = pool_size;
    bs->flags = flags;
    bs->pool = pool;
    return 0;
}

void bioset_exit(struct bio_set *bs) {
    if (!bs->pool || bs->pool == &fs_pool)
        return;
    long live = bs->pool->live.sum();
    if (live)
        platform_report_bug("bioset_exit: %ld bios of the set are still allocated", live);
    if (bs->pool->rescuer)
        stop_rescuer(bs->pool->rescuer);
    bs->pool->~bio_set_pool();
    kfree(bs->pool);
    bs->pool = nullptr;
}

void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table,
              unsigned short max_vecs, blk_opf_t opf) {
    memset(bio, 0, sizeof(*bio));
    bio->bi_bdev = bdev;
    bio->bi_opf = opf;
    atomic_set(&bio->__bi_remaining, 1);
    atomic_set(&bio->__bi_cnt, 1);
    bio->bi_io_vec = table;
    bio->bi_max_vecs = max_vecs;
}

void bio_reset(struct bio *bio, struct block_device *bdev, blk_opf_t opf) {
    struct bio_vec *table = bio->bi_io_vec;
    unsigned short max_vecs = bio->bi_max_vecs;
    struct bio_set *bs = bio->bi_pool;
    bio_uninit(bio);
    bio_init(bio, bdev, table, max_vecs, opf);
    bio->bi_pool = bs;
}

void bio_uninit(struct bio *bio) {
    if (bio->bi_blkg) {
        blkg_put(bio->bi_blkg);
        bio->bi_blkg = nullptr;
    }
}

struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf,
                             gfp_t gfp, struct bio_set *bs) {
    if (!bs)
        bs = &fs_bio_set;
    if (nr_vecs && !(bs->flags & BIOSET_NEED_BVECS)) {
        platform_report_bug("bio_alloc_bioset: %u vectors from set %p without BIOSET_NEED_BVECS",
                            nr_vecs, (void *)bs);
        return nullptr;
    }
    size_t bytes = bs->front_pad + sizeof(struct bio) + nr_vecs * sizeof(struct bio_vec);
    char *mem = pool_alloc(bs, bytes, gfp);
    if (!mem)
        return nullptr;
    if (bs->front_pad)
        memset(mem, 0, bs->front_pad);
    struct bio *bio = (struct bio *)(mem + bs->front_pad);
    bio_init(bio, bdev, (struct bio_vec *)(bio + 1), nr_vecs, opf);
    memset(bio->bi_io_vec, 0, nr_vecs * sizeof(struct bio_vec));
    bio->bi_pool = bs;
    if (bs->pool)
        bs->pool->live.add(1);
    return bio;
}

void bio_get(struct bio *bio) {
    atomic_inc(&bio->__bi_cnt);
}

void bio_put(struct bio *bio) {
    int left = atomic_dec_return(&bio->__bi_cnt);
    if (left < 0)
        platform_report_bug("bio_put: bio %p put more often than taken", (void *)bio);
    if (left == 0)
        bio_free(bio);
}

int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off) {
    if (bio_flagged(bio, BIO_CLONED) || bio->bi_vcnt >= bio->bi_max_vecs)
        return 0;
    if (bio->bi_iter.bi_size > UINT32_MAX - len)
        return 0;
    bio->bi_io_vec[bio->bi_vcnt++] = {page, len, off};
    bio->bi_iter.bi_size += len;
    return (int)len;
}

void bio_set_dev(struct bio *bio, struct block_device *bdev) {
    bio_clear_flag(bio, BIO_REMAPPED);
    bio->bi_bdev = bdev;
}

void bio_endio(struct bio *bio) {
    // A chain completes upwards in a loop, one parent at a time.
    while (bio_remaining_done(bio)) {
        if (bio->bi_end_io != bio_chain_endio) {
            if (bio->bi_end_io)
                bio->bi_end_io(bio);
            return;
        }
        struct bio *parent = (struct bio *)bio->bi_private;
        bio_set_status_once(parent, bio->bi_status);
        bio_put(bio);
        bio = parent;
    }
}

void bio_chain(struct bio *bio, struct bio *parent) {
    if (bio->bi_private || bio->bi_end_io)
        platform_report_bug("bio_chain: bio %p already has a completion", (void *)bio);
    bio->bi_private = parent;
    bio->bi_end_io = bio_chain_endio;
    // Earlier children may be completing already.
    __atomic_fetch_or(&parent->bi_flags, (unsigned short)(1U << BIO_CHAIN), __ATOMIC_SEQ_CST);
    atomic_inc(&parent->__bi_remaining);
}

struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs) {
    if (sectors <= 0 || (unsigned int)sectors >= bio_sectors(bio)) {
        platform_report_bug("bio_split: %d sectors of a bio of %u", sectors, bio_sectors(bio));
        return nullptr;
    }
    struct bio *split = bio_alloc_bioset(bio->bi_bdev, 0, bio->bi_opf, gfp, bs);
    if (!split)
        return nullptr;
    split->bi_io_vec = bio->bi_io_vec;
    split->bi_vcnt = bio->bi_vcnt;
    split->bi_iter = bio->bi_iter;
    split->bi_iter.bi_size = (unsigned int)sectors << SECTOR_SHIFT;
    split->bi_ioprio = bio->bi_ioprio;
    split->bi_flags = (unsigned short)(bio->bi_flags & (1U << BIO_REMAPPED));
    bio_set_flag(split, BIO_CLONED);
    if (bio->bi_blkg) {
        blkg_get(bio->bi_blkg);
        split->bi_blkg = bio->bi_blkg;
    }
    bio_advance(bio, split->bi_iter.bi_size);
    return split;
}

void bio_advance(struct bio *bio, unsigned int bytes) {
    bio->bi_iter.bi_sector += bytes >> SECTOR_SHIFT;
    switch (bio_op(bio)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
        // A range without data: no vectors to walk.
        bio->bi_iter.bi_size -= bytes < bio->bi_iter.bi_size ? bytes : bio->bi_iter.bi_size;
        return;
    default:
        bvec_iter_advance(bio->bi_io_vec, &bio->bi_iter, bytes);
    }
}

struct bio_vec bvec_iter_bvec(const struct bio_vec *bvecs, struct bvec_iter iter) {
    const struct bio_vec *bv = &bvecs[iter.bi_idx];
    unsigned int offset = bv->bv_offset + iter.bi_bvec_done;
    unsigned int len = bv->bv_len - iter.bi_bvec_done;
    if (len > iter.bi_size)
        len = iter.bi_size;
    // Clip to the page; a vector over a higher-order page steps through its pages.
    struct page *page = bv->bv_page + offset / PAGE_SIZE;
    offset %= PAGE_SIZE;
    if (len > PAGE_SIZE - offset)
        len = (unsigned int)(PAGE_SIZE - offset);
    return {page, len, offset};
}

void bvec_iter_advance(const struct bio_vec *bvecs, struct bvec_iter *iter, unsigned int bytes) {
    if (bytes > iter->bi_size) {
        platform_report_bug("bvec_iter_advance: %u bytes past an iterator of %u", bytes,
                            iter->bi_size);
        bytes = iter->bi_size;
    }
    iter->bi_size -= bytes;
    bytes += iter->bi_bvec_done;
    unsigned int idx = iter->bi_idx;
    while (bytes && bytes >= bvecs[idx].bv_len) {
        bytes -= bvecs[idx].bv_len;
        idx++;
    }
    iter->bi_idx = idx;
    iter->bi_bvec_done = bytes;
}

void blkg_get(struct blkcg_gq *blkg) {
    atomic_inc(&blkg->refcnt);
}

void blkg_put(struct blkcg_gq *blkg) {
    int left = atomic_dec_return(&blkg->refcnt);
    if (left < 0)
        platform_report_bug("blkg_put: group %p put more often than taken", (void *)blkg);
    if (left == 0)
        kfree(blkg);
}

void bio_associate_blkg_root(struct bio *bio) {
    struct blkcg_gq *root = bio->bi_bdev ? bio->bi_bdev->bd_queue->root_blkg : nullptr;
    if (bio->bi_blkg == root)
        return;
    if (root)
        blkg_get(root);
    if (bio->bi_blkg)
        blkg_put(bio->bi_blkg);
    bio->bi_blkg = root;
}
