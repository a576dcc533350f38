/* SPDX-License-Identifier: GPL-2.0 */
// Bio helpers that use nothing but a bio's own fields (the kernel's names):
// bio lists through bi_next, the operation and direction, the sector range
// and the flag bits, and the walk over a bio's segments (with the
// build's bvec_iter_bvec and bvec_iter_advance). Included by platform/bio.h once struct bio is
// complete; the kernel-module build's bio.h includes it too.
#pragma once

// A singly linked list of bios through bi_next.
struct bio_list {
    struct bio *head;
    struct bio *tail;
};

static inline void bio_list_init(struct bio_list *bl) {
    bl->head = bl->tail = nullptr;
}
static inline bool bio_list_empty(const struct bio_list *bl) {
    return bl->head == nullptr;
}
static inline void bio_list_add(struct bio_list *bl, struct bio *bio) {
    bio->bi_next = nullptr;
    if (bl->tail)
        bl->tail->bi_next = bio;
    else
        bl->head = bio;
    bl->tail = bio;
}
static inline struct bio *bio_list_pop(struct bio_list *bl) {
    struct bio *bio = bl->head;
    if (bio) {
        bl->head = bio->bi_next;
        if (!bl->head)
            bl->tail = nullptr;
        bio->bi_next = nullptr;
    }
    return bio;
}

static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2) {
    if (!bl2->head)
        return;
    if (bl->tail)
        bl->tail->bi_next = bl2->head;
    else
        bl->head = bl2->head;
    bl->tail = bl2->tail;
}
static inline unsigned int bio_list_size(const struct bio_list *bl) {
    unsigned int n = 0;
    for (struct bio *b = bl->head; b; b = b->bi_next)
        n++;
    return n;
}
#define bio_list_for_each(bio, bl) for (bio = (bl)->head; bio; bio = bio->bi_next)

static inline enum req_op bio_op(const struct bio *bio) {
    return (enum req_op)(bio->bi_opf & REQ_OP_MASK);
}
static inline bool op_is_write(blk_opf_t op) {
    return op & 1;
}
// A discard, secure erase or write-zeroes bio has a size but no vectors.
static inline bool bio_has_data(const struct bio *bio) {
    enum req_op op = bio_op(bio);

    return bio->bi_iter.bi_size && op != REQ_OP_DISCARD && op != REQ_OP_SECURE_ERASE &&
           op != REQ_OP_WRITE_ZEROES;
}
static inline int bio_data_dir(const struct bio *bio) {
    return op_is_write(bio->bi_opf) ? 1 : 0;
}
static inline unsigned int bio_sectors(const struct bio *bio) {
    return bio->bi_iter.bi_size >> SECTOR_SHIFT;
}
static inline sector_t bio_end_sector(const struct bio *bio) {
    return bio->bi_iter.bi_sector + bio_sectors(bio);
}
// Atomic: chained children read their parent's flags on completion threads
// while the parent may still be resubmitted, which changes other flags.
static inline bool bio_flagged(const struct bio *bio, unsigned int bit) {
    return __atomic_load_n(&bio->bi_flags, __ATOMIC_SEQ_CST) & (1U << bit);
}
static inline void bio_set_flag(struct bio *bio, unsigned int bit) {
    __atomic_fetch_or(&bio->bi_flags, (unsigned short)(1U << bit), __ATOMIC_SEQ_CST);
}
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) {
    __atomic_fetch_and(&bio->bi_flags, (unsigned short)~(1U << bit), __ATOMIC_SEQ_CST);
}

// Every segment of the bio, each clipped to one page.
#define bio_for_each_segment(bvl, bio, iter)                                                       \
    for (iter = (bio)->bi_iter;                                                                    \
         (iter).bi_size && ((bvl = bvec_iter_bvec((bio)->bi_io_vec, (iter))), 1);                  \
         bvec_iter_advance((bio)->bi_io_vec, &(iter), (bvl).bv_len))
