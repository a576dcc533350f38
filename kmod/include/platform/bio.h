/* SPDX-License-Identifier: GPL-2.0 */
// Block IO requests (bios), their vectors, iterators and bio sets: the
// kernel's records and functions, with the kernel's flag values.
#pragma once

#include "platform/atomic.h"
#include "platform/gfp.h"
#include "platform/mm.h"
#include "platform/types.h"

// Gives the driver's C++ code the kernel's block IO constants, records and calls. The numbers come
// from the generated KC_ constants, the records are asserted against the kernel's layout, and the
// inline functions forward to the kg_ glue, so the driver and the kernel work on the same bio in
// memory. A bio is allocated from a bio set or initialised in place, given pages and submitted;
// its outcome comes back in bi_status through bi_end_io.
struct block_device;
struct bio;
struct bio_set;
struct blkcg_gq;

typedef u8 blk_status_t;
#define BLK_STS_OK ((blk_status_t)KC_BLK_STS_OK)
#define BLK_STS_NOTSUPP ((blk_status_t)KC_BLK_STS_NOTSUPP)
#define BLK_STS_TIMEOUT ((blk_status_t)KC_BLK_STS_TIMEOUT)
#define BLK_STS_NOSPC ((blk_status_t)KC_BLK_STS_NOSPC)
#define BLK_STS_RESOURCE ((blk_status_t)KC_BLK_STS_RESOURCE)
#define BLK_STS_IOERR ((blk_status_t)KC_BLK_STS_IOERR)
#define BLK_STS_AGAIN ((blk_status_t)KC_BLK_STS_AGAIN)
static inline int blk_status_to_errno(blk_status_t status) {
    return kg_blk_status_to_errno(status);
}
// An errno must be converted before it goes into bi_status, which is one unsigned byte: -5 stored
// directly would read back as 251.
static inline blk_status_t errno_to_blk_status(int error) {
    return kg_errno_to_blk_status(error);
}

typedef u32 blk_opf_t;
enum req_op {
    REQ_OP_READ = KC_REQ_OP_READ,
    REQ_OP_WRITE = KC_REQ_OP_WRITE,
    REQ_OP_FLUSH = KC_REQ_OP_FLUSH,
    REQ_OP_DISCARD = KC_REQ_OP_DISCARD,
    REQ_OP_SECURE_ERASE = KC_REQ_OP_SECURE_ERASE,
    REQ_OP_WRITE_ZEROES = KC_REQ_OP_WRITE_ZEROES,
};
#define REQ_OP_BITS KC_REQ_OP_BITS
// Selects the operation from bi_opf and drops the REQ_ flags above it; with 8 operation bits the
// mask would be 0xff.
#define REQ_OP_MASK ((1U << REQ_OP_BITS) - 1)
#define REQ_SYNC ((blk_opf_t)KC_REQ_SYNC)
#define REQ_META ((blk_opf_t)KC_REQ_META)
#define REQ_PRIO ((blk_opf_t)KC_REQ_PRIO)
#define REQ_NOMERGE ((blk_opf_t)KC_REQ_NOMERGE)
#define REQ_IDLE ((blk_opf_t)KC_REQ_IDLE)
#define REQ_FUA ((blk_opf_t)KC_REQ_FUA)
#define REQ_PREFLUSH ((blk_opf_t)KC_REQ_PREFLUSH)
#define REQ_RAHEAD ((blk_opf_t)KC_REQ_RAHEAD)
#define REQ_NOWAIT ((blk_opf_t)KC_REQ_NOWAIT)

// bi_flags bits
#define BIO_CLONED KC_BIO_CLONED
#define BIO_CHAIN KC_BIO_CHAIN
#define BIO_REMAPPED KC_BIO_REMAPPED

// Lists the whole record without padding macros, so a field added by the kernel fails the size
// check below.
struct bio_vec {
    struct page *bv_page;
    unsigned int bv_len;    // bytes
    unsigned int bv_offset; // bytes into bv_page
};
KL_RECORD(struct bio_vec, bio_vec);
KL_CHECK(struct bio_vec, bio_vec, bv_page);
KL_CHECK(struct bio_vec, bio_vec, bv_len);
KL_CHECK(struct bio_vec, bio_vec, bv_offset);

// Packed to 20 bytes and 4-byte aligned, as the kernel declares it.
struct __attribute__((packed, aligned(4))) bvec_iter {
    sector_t bi_sector;        // device address in 512-byte sectors
    unsigned int bi_size;      // residual bytes
    unsigned int bi_idx;       // current index into bi_io_vec
    unsigned int bi_bvec_done; // bytes completed in the current vector
};
// The fields take 8 + 4 + 4 + 4 = 20 bytes. Without packed, the 8-byte sector would round the
// record up to 24 and this check would fail.
KL_RECORD(struct bvec_iter, bvec_iter);
KL_CHECK(struct bvec_iter, bvec_iter, bi_sector);
KL_CHECK(struct bvec_iter, bvec_iter, bi_size);
KL_CHECK(struct bvec_iter, bvec_iter, bi_idx);
KL_CHECK(struct bvec_iter, bvec_iter, bi_bvec_done);

// A function type, not a pointer type, hence the explicit star on bi_end_io.
typedef void(bio_end_io_t)(struct bio *);

// The fields must stay in the kernel's order, since each gap is the next field's offset minus the
// previous field's end: an end at 20 and a start at 24 give 4 bytes of padding. Naming a new field
// means splitting the gap around it and adding its KL_CHECK below.
struct alignas(KALIGN_bio) bio {
    KL_FIRST(bio, bi_next)
    struct bio *bi_next; // request queue link, free for the owner's use
    KL_GAP(bio, bi_next, bi_bdev)
    struct block_device *bi_bdev;
    KL_GAP(bio, bi_bdev, bi_opf)
    blk_opf_t bi_opf; // operation in the low REQ_OP_BITS, flags above
    KL_GAP(bio, bi_opf, bi_flags)
    unsigned short bi_flags;
    KL_GAP(bio, bi_flags, bi_ioprio)
    unsigned short bi_ioprio;
    KL_GAP(bio, bi_ioprio, bi_status)
    blk_status_t bi_status;
    // Completions still awaited when bios are chained; bi_end_io runs only once the last has
    // arrived.
    KL_GAP(bio, bi_status, __bi_remaining)
    atomic_t __bi_remaining;
    KL_GAP(bio, __bi_remaining, bi_iter)
    struct bvec_iter bi_iter;
    KL_GAP(bio, bi_iter, bi_end_io)
    bio_end_io_t *bi_end_io;
    KL_GAP(bio, bi_end_io, bi_private)
    void *bi_private;
    KL_GAP(bio, bi_private, bi_blkg)
    struct blkcg_gq *bi_blkg;
    // bi_vcnt counts the vectors in use, bi_max_vecs the room in bi_io_vec.
    KL_GAP(bio, bi_blkg, bi_vcnt)
    unsigned short bi_vcnt;
    KL_GAP(bio, bi_vcnt, bi_max_vecs)
    unsigned short bi_max_vecs;
    KL_GAP(bio, bi_max_vecs, __bi_cnt)
    atomic_t __bi_cnt; // references
    KL_GAP(bio, __bi_cnt, bi_io_vec)
    struct bio_vec *bi_io_vec;
    KL_GAP(bio, bi_io_vec, bi_pool)
    struct bio_set *bi_pool;
    KL_TAIL(bio, bi_pool)
};
KL_RECORD(struct bio, bio);
KL_CHECK(struct bio, bio, bi_next);
KL_CHECK(struct bio, bio, bi_bdev);
KL_CHECK(struct bio, bio, bi_opf);
KL_CHECK(struct bio, bio, bi_flags);
KL_CHECK(struct bio, bio, bi_ioprio);
KL_CHECK(struct bio, bio, bi_status);
KL_CHECK(struct bio, bio, __bi_remaining);
KL_CHECK(struct bio, bio, bi_iter);
KL_CHECK(struct bio, bio, bi_end_io);
KL_CHECK(struct bio, bio, bi_private);
KL_CHECK(struct bio, bio, bi_blkg);
KL_CHECK(struct bio, bio, bi_vcnt);
KL_CHECK(struct bio, bio, bi_max_vecs);
KL_CHECK(struct bio, bio, __bi_cnt);
KL_CHECK(struct bio, bio, bi_io_vec);
KL_CHECK(struct bio, bio, bi_pool);

// Opaque: set up and torn down by bioset_init / bioset_exit only.
KL_OPAQUE(bio_set, bio_set);
KL_RECORD(struct bio_set, bio_set);

#define BIO_POOL_SIZE KC_BIO_POOL_SIZE
#define BIOSET_NEED_BVECS KC_BIOSET_NEED_BVECS
#define BIOSET_NEED_RESCUER KC_BIOSET_NEED_RESCUER

// The kernel's shared bio set.
#define fs_bio_set (*kg_fs_bio_set())

// front_pad reserves bytes before each bio, so a driver record can end in one: with the bio at
// offset 64, pass at least 64 and step back from the bio to the record. Returns 0 or a negative
// errno.
static inline int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad,
                              int flags) {
    return kg_bioset_init(bs, pool_size, front_pad, flags);
}
static inline void bioset_exit(struct bio_set *bs) {
    kg_bioset_exit(bs);
}
static inline struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs,
                                           blk_opf_t opf, gfp_t gfp, struct bio_set *bs) {
    return kg_bio_alloc_bioset(bdev, nr_vecs, opf, gfp, bs);
}
static inline struct bio *bio_alloc(struct block_device *bdev, unsigned short nr_vecs,
                                    blk_opf_t opf, gfp_t gfp) {
    return bio_alloc_bioset(bdev, nr_vecs, opf, gfp, &fs_bio_set);
}
static inline void bio_get(struct bio *bio) {
    kg_bio_get(bio);
}
static inline void bio_put(struct bio *bio) {
    kg_bio_put(bio);
}
// Returns len when the page was added and 0 when it did not fit, so compare the result with len.
static inline int bio_add_page(struct bio *bio, struct page *page, unsigned int len,
                               unsigned int off) {
    return kg_bio_add_page(bio, page, len, off);
}
// Use this instead of storing bi_bdev: the kernel's call also clears BIO_REMAPPED and renews the
// control group association.
static inline void bio_set_dev(struct bio *bio, struct block_device *bdev) {
    kg_bio_set_dev(bio, bdev);
}
// Charges the bio to the root control group of its queue.
static inline void bio_associate_blkg_root(struct bio *bio) {
    kg_bio_associate_blkg_root(bio);
}
static inline void bio_uninit(struct bio *bio) {
    kg_bio_uninit(bio);
}
// For a bio in the caller's own memory. The vector table stays the caller's and must outlive the
// bio's use; bio_uninit drops what the bio holds without freeing either.
static inline void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table,
                            unsigned short max_vecs, blk_opf_t opf) {
    kg_bio_init(bio, bdev, table, max_vecs, opf);
}
static inline void bio_endio(struct bio *bio) {
    kg_bio_endio(bio);
}
static inline void bio_io_error(struct bio *bio) {
    // The status has to be set first, because bio_endio may run the owner's callback, which can
    // read it and free the bio.
    bio->bi_status = BLK_STS_IOERR;
    bio_endio(bio);
}
// Returns a new bio for the first sectors and leaves the rest in the old one: splitting 6 off a
// 16-sector bio at sector 100 gives 100 to 105, and the old bio keeps 106 to 115. The count must
// be above 0 and below the bio's length.
static inline struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs) {
    return kg_bio_split(bio, sectors, gfp, bs);
}
// Holds back the parent's completion until bio has completed too. It takes over bio's bi_end_io
// and bi_private, so the caller must not use them.
static inline void bio_chain(struct bio *bio, struct bio *parent) {
    kg_bio_chain(bio, parent);
}
// Counts in bytes, not sectors: 4096 moves bi_sector on by 8 and takes 4096 off bi_size.
static inline void bio_advance(struct bio *bio, unsigned int bytes) {
    kg_bio_advance(bio, bytes);
}
static inline void submit_bio(struct bio *bio) {
    kg_submit_bio(bio);
}
static inline void submit_bio_noacct(struct bio *bio) {
    kg_submit_bio_noacct(bio);
}
// Sleeps until the bio completes, so it cannot be called from atomic context. The caller still
// holds its reference afterwards and must drop it.
static inline int submit_bio_wait(struct bio *bio) {
    return kg_submit_bio_wait(bio);
}

// The current segment of an iterator, clipped to one page.
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bvecs, struct bvec_iter iter) {
    struct bio_vec bv;
    kg_bvec_iter_bvec(bvecs, &iter, &bv);
    return bv;
}
static inline void bvec_iter_advance(const struct bio_vec *bvecs, struct bvec_iter *iter,
                                     unsigned int bytes) {
    kg_bvec_iter_advance(bvecs, iter, bytes);
}

// Bio lists and the field-only helpers: the model's, which use the kernel's
// field names; the list record is the kernel's too.
#include "platform/include/platform/bio_helpers.h"

// Checked here because the shared helper header above defines the record.
KL_RECORD(struct bio_list, bio_list);
KL_CHECK(struct bio_list, bio_list, head);
KL_CHECK(struct bio_list, bio_list, tail);
