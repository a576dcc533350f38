/* SPDX-License-Identifier: GPL-2.0 */
// Block IO requests (bios), their vectors, iterators and bio sets.
#pragma once

#include "platform/atomic.h"
#include "platform/gfp.h"
#include "platform/mm.h"
#include "platform/types.h"

struct block_device;
struct bio;
struct bio_set;
struct blkcg_gq;

typedef u8 blk_status_t;
#define BLK_STS_OK 0
#define BLK_STS_NOTSUPP 1
#define BLK_STS_TIMEOUT 3
#define BLK_STS_NOSPC 4
#define BLK_STS_RESOURCE 9
#define BLK_STS_IOERR 10
#define BLK_STS_AGAIN 12
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int error);

typedef u32 blk_opf_t;
enum req_op {
    REQ_OP_READ = 0,
    REQ_OP_WRITE = 1,
    REQ_OP_FLUSH = 2,
    REQ_OP_DISCARD = 3,
    REQ_OP_SECURE_ERASE = 5,
    REQ_OP_WRITE_ZEROES = 9,
};
#define REQ_OP_BITS 8
#define REQ_OP_MASK ((1U << REQ_OP_BITS) - 1)
#define REQ_SYNC (1U << 11)
#define REQ_META (1U << 12)
#define REQ_PRIO (1U << 13)
#define REQ_NOMERGE (1U << 14)
#define REQ_IDLE (1U << 15)
#define REQ_FUA (1U << 17)
#define REQ_PREFLUSH (1U << 18)
#define REQ_RAHEAD (1U << 19)
#define REQ_NOWAIT (1U << 21)

// bi_flags bits
#define BIO_CLONED 2   // the bio shares its vector table with another bio
#define BIO_CHAIN 7    // the bio carries a __bi_remaining count for chained children
#define BIO_REMAPPED 8 // the partition offset was already added

struct bio_vec {
    struct page *bv_page;
    unsigned int bv_len;    // bytes
    unsigned int bv_offset; // bytes into bv_page
};

struct bvec_iter {
    sector_t bi_sector;        // device address in 512-byte sectors
    unsigned int bi_size;      // residual bytes
    unsigned int bi_idx;       // current index into bi_io_vec
    unsigned int bi_bvec_done; // bytes completed in the current vector
};

typedef void(bio_end_io_t)(struct bio *);

struct bio {
    struct bio *bi_next; // request queue link, free for the owner's use
    struct block_device *bi_bdev;
    blk_opf_t bi_opf; // operation in the low REQ_OP_BITS, flags above
    unsigned short bi_flags;
    unsigned short bi_ioprio;
    blk_status_t bi_status;
    atomic_t __bi_remaining; // completions outstanding (self + chained children)
    struct bvec_iter bi_iter;
    bio_end_io_t *bi_end_io;
    void *bi_private;
    struct blkcg_gq *bi_blkg; // IO control group charged for this bio
    unsigned short bi_vcnt;
    unsigned short bi_max_vecs;
    atomic_t __bi_cnt; // references
    struct bio_vec *bi_io_vec;
    struct bio_set *bi_pool;
};

struct bio_set_pool; // model-private

struct bio_set {
    unsigned int front_pad; // bytes reserved in front of each bio for the owner
    unsigned int pool_size; // bios guaranteed to the owner
    int flags;
    struct bio_set_pool *pool;
};

#define BIO_POOL_SIZE 2
#define BIOSET_NEED_BVECS (1 << 0)   // bios of the set may carry vectors
#define BIOSET_NEED_RESCUER (1 << 1) // a rescuer submits bios parked in a submit routine

extern struct bio_set fs_bio_set;

// A bio set is a mempool: an allocation that may reclaim (GFP_NOIO and up)
// waits for a bio of the set to come back rather than fail. Inside a submit
// routine the bios it submitted are parked on current->bio_list until it
// returns, so they never come back while it waits: a second such allocation
// from a set while a bio of that set is parked deadlocks once memory is short.
// The model reports it at once (stricter than the kernel, which hangs only
// under memory pressure) unless the set has a rescuer (BIOSET_NEED_RESCUER),
// which submits the parked bios of its set from a thread of its own when an
// allocation fails. Without BIOSET_NEED_BVECS a bio of the set carries no
// vectors (asking for some is reported and fails). An injected allocation
// failure still fails the allocation: it stands for a pool that never
// refills.
// 0 on success, negative errno. May sleep.
int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set *bs);

struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, blk_opf_t opf,
                             gfp_t gfp, struct bio_set *bs);
static inline struct bio *bio_alloc(struct block_device *bdev, unsigned short nr_vecs,
                                    blk_opf_t opf, gfp_t gfp) {
    return bio_alloc_bioset(bdev, nr_vecs, opf, gfp, &fs_bio_set);
}
void bio_get(struct bio *bio);
void bio_put(struct bio *bio);
// Bytes added (len), or 0 when the bio has no free vector.
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
void bio_set_dev(struct bio *bio, struct block_device *bdev);
// Releases a bio's group reference; the bio may be reused with bio_init after.
void bio_uninit(struct bio *bio);
// Prepares a caller-owned bio (on the stack, say) with table as its vectors.
void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table,
              unsigned short max_vecs, blk_opf_t opf);
// Makes a finished bio that nobody else holds fresh for reuse: empty, for
// bdev and opf, with its vectors, bio set and one reference. Does not sleep.
void bio_reset(struct bio *bio, struct block_device *bdev, blk_opf_t opf);

// Completes one reference of the bio; bi_end_io runs when __bi_remaining reaches 0.
// Does not sleep; may run in interrupt context.
void bio_endio(struct bio *bio);
static inline void bio_io_error(struct bio *bio) {
    bio->bi_status = BLK_STS_IOERR;
    bio_endio(bio);
}

// A bio for the first `sectors` sectors of bio; bio is advanced past them.
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
// bio completes into parent, which completes after all its children.
void bio_chain(struct bio *bio, struct bio *parent);
void bio_advance(struct bio *bio, unsigned int bytes);

void submit_bio(struct bio *bio);
void submit_bio_noacct(struct bio *bio);
// Submits and waits; returns the completion status as a negative errno. May sleep.
int submit_bio_wait(struct bio *bio);

// IO control groups: a disk's queue has a root group, reference counted.
struct request_queue;
struct blkcg_gq {
    struct request_queue *q;
    atomic_t refcnt; // the queue's own reference plus one per bio charged to it
};
void bio_associate_blkg_root(struct bio *bio); // charges the bio to its queue's root group
void blkg_get(struct blkcg_gq *blkg);
void blkg_put(struct blkcg_gq *blkg);

// The current segment of an iterator, clipped to one page.
struct bio_vec bvec_iter_bvec(const struct bio_vec *bvecs, struct bvec_iter iter);
void bvec_iter_advance(const struct bio_vec *bvecs, struct bvec_iter *iter, unsigned int bytes);

#include "platform/bio_helpers.h"
