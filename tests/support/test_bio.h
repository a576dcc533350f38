// SPDX-License-Identifier: GPL-2.0
// Requests made by tests: a completion record and the completion routine
// that fills it.
#pragma once

#include <atomic>
#include <string>

#include "platform/bio.h"
#include "platform/mm.h"

// Completion record of one test request.
struct done_rec {
    std::atomic<int> done{0};
    int status = -1;
    std::string data; // what a read brought back
};

// bi_end_io of a request whose bi_private is a done_rec: keeps the status
// and the bytes of every vector, frees the pages and the bio. Any context.
inline void test_endio(struct bio *bio) {
    auto *rec = (done_rec *)bio->bi_private;
    for (unsigned i = 0; i < bio->bi_vcnt; i++) {
        struct bio_vec *bv = &bio->bi_io_vec[i];
        rec->data.append((char *)page_address(bv->bv_page) + bv->bv_offset, bv->bv_len);
        __free_page(bv->bv_page);
    }
    rec->status = bio->bi_status;
    bio_put(bio);
    rec->done.store(1);
}
