// SPDX-License-Identifier: GPL-2.0
// The request path of the snapshot devices: reads of saved blocks come from
// the IO thread, reads of untouched blocks from the live partition, writes go
// to the snapshot's own copy in the backing store.
#pragma once

#include "platform/bio.h"
#include "platform/types.h"

struct block_device;
struct cow_session;
struct io_thread;

// Private record of a read sent on to the snapshotted partition.
struct fi {
    struct cow_session *session; // holds one users count
    u64 block;                   // the first block whose reading bit the read holds
    u32 count;                   // blocks from block on, each holding its reading bit
    bio_end_io_t *saved_end_io;  // the request's bi_end_io before forwarding
    void *saved_private;         // the request's bi_private before forwarding
    struct fi *next;             // the next record while this one is pooled
};

#define VSK_FI_POOL_MAX 256  // finished records kept for later reads
#define VSK_READ_RUN_MAX 256 // blocks that one forwarded read may span

// Frees the records kept for later reads. Called at unload, when no read is
// forwarded any more. Does not sleep.
void drain_fi_pool(void);

// Submit routine of the snapshot devices. May sleep.
void virt_request(struct bio *bio);
void _virt_request_read(struct cow_session *cs, struct block_device *bdev, struct bio *bio);
void _virt_request_write(struct cow_session *cs, struct block_device *bdev, struct bio *bio);
void _virt_request_forward(struct cow_session *cs, struct block_device *bdev, u64 block,
                           struct bio *bio);
// As _virt_request_forward, for a read whose count blocks from block on all
// hold their reading bits. May sleep.
void virt_forward_run(struct cow_session *cs, struct block_device *bdev, u64 block, u32 count,
                      struct bio *bio);
void _virt_request_submit(struct cow_session *cs, u64 block, struct bio *bio);
// Appends bio to the IO thread's queue and wakes it; fails it with the
// I/O-error status when the thread has ended. Does not sleep.
void submit(struct cow_session *cs, struct io_thread *iot, struct bio *bio);
// Completion of a forwarded read. Does not sleep.
void forward_endIO(struct bio *bio);
