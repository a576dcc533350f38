// Temporary stand-ins for the write path's copy machinery and the change
// tracking helpers, until their real versions land. They do what the
// snapshot-device tests rely on and no more.
#include "driver/intercept/change_records.h"
#include "driver/intercept/cow_request.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/bio.h"
#include "platform/sched.h"
#include "platform/slab.h"

int is_tkr_process(void) {
    return strncmp(current->comm, "tkr", 3) == 0;
}

void record_change(struct cts_session *cts, struct bio *bio, int origin) {
    (void)cts;
    (void)bio;
    (void)origin;
}

int current_outstanding_writes(void) {
    int n = 0;
    if (!current->bio_list)
        return 0;
    for (struct bio *b = current->bio_list[0].head; b; b = b->bi_next)
        n += op_is_write(b->bi_opf);
    return n;
}

void write_block_endIO(struct bio *bio) {
    for (unsigned i = 0; i < bio->bi_vcnt; i++)
        __free_page(bio->bi_io_vec[i].bv_page);
    bio_put(bio);
}

void copy_block_endIO(struct bio *bio) {
    struct cbi *c = (struct cbi *)bio->bi_private;
    struct cow_session *cs = c->session;
    u64 block = c->block;

    bio->bi_end_io = write_block_endIO;
    bio->bi_iter.bi_sector = block * cs->block_size / 512;
    bio->bi_iter.bi_size = cs->block_size;
    bio->bi_iter.bi_idx = 0;
    bio->bi_iter.bi_bvec_done = 0;
    bio->bi_opf = REQ_OP_WRITE;
    kfree(c);
    bio->bi_private = nullptr;
    io_thread_queue_bio(cs->io_threads, bio);
    spbm_set_bit(cs->cowed, block);
    spbm_unset_bit(cs->copying, block);
    dec_users(cs);
}

int cow_block(struct cow_session *cs, u64 block, struct block_device *bdev) {
    struct bio *bio = bio_alloc_bioset(bdev, 1, REQ_OP_READ, GFP_NOIO, &fs_bio_set);
    if (!bio)
        return 0;
    struct cbi *c = (struct cbi *)kzalloc(sizeof(*c), GFP_NOIO);
    struct page *page = alloc_page(GFP_NOFS);
    if (!c || !page) {
        kfree(c);
        if (page)
            __free_page(page);
        bio_put(bio);
        return 0;
    }
    c->session = cs;
    c->page = page;
    c->block = block;
    bio->bi_private = c;
    bio->bi_iter.bi_sector = block * cs->block_size / 512;
    bio->bi_end_io = copy_block_endIO;
    bio_add_page(bio, page, cs->block_size < 4096 ? cs->block_size : 4096, 0);
    inc_users(cs);
    submit_bio_noacct(bio);
    return 1;
}

// Referenced by the snapshot fixture so that the linker pulls this file in
// before the driver library that needs it.
void pending_h9_stubs_anchor(void) {}
