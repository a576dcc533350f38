// SPDX-License-Identifier: GPL-2.0
// The write path: the interception routine installed as a snapshotted disk's
// submit_bio, and the copy reads that save a block's old contents for the
// session's IO thread before a write overwrites it.
#pragma once

#include "platform/bio.h"
#include "platform/mm.h"
#include "platform/time.h"
#include "platform/types.h"

struct block_device;
struct cow_session;

// A copy read completed with an error: the block's old contents were never
// read, so the snapshot cannot hold them.
#define VSK_REASON_COPY_BLOCK_ENDIO_READ_ERROR "COPY BLOCK ENDIO READ ERROR"

// Blocks one pass of a write claims at most; further blocks wait for the next
// pass, so that the claims fit on the stack.
#define COW_CLAIMS_PER_PASS 32
// Runs of consecutive claimed blocks of one session a pass keeps at most: a
// write whose unsaved blocks are scattered claims the rest on later passes.
// The claims travel on the submitting task's stack, of which the whole
// submit path may take 512 bytes a frame.
#define COW_CLAIM_RUNS 4

// A write that sleeps on a block's copy looks at the block again after this
// many jiffies, though the copy's end wakes it: a bit cleared elsewhere
// (none should be) then costs a delay, never a write held for ever.
#define COW_BLOCK_RECHECK (HZ / 50)
// Nanoseconds a waiting write polls its block before it sleeps.
#define COW_BLOCK_POLL_NS 20000

// Private record of one copy read; allocated at issue, freed at completion.
struct cbi {
    struct cow_session *session; // holds one users count from issue to completion
    struct page *page;           // receives the block
    u64 block;                   // in the session's numbering
    s32 thread;                  // slot of the session's io_threads; always 0
};

// The disk's submit_bio while a session or CTS maps it. May sleep.
void cow_request(struct bio *bio);
// The resting table's submit_bio: hands every request to the disk's own
// routine. May sleep.
void pass_request(struct bio *bio);
// Issues the copy read of block of cs from bdev: 1 issued, 0 failed (logged;
// the block's copying bit stays set). May sleep (GFP_NOIO).
int cow_block(struct cow_session *cs, u64 block, struct block_device *bdev);
// Completion of a copy read: queues it to the IO thread as a store write. Does not sleep.
void copy_block_endIO(struct bio *bio);
// Completion of a store write: frees its pages and the bio. Does not sleep.
void write_block_endIO(struct bio *bio);
// Write-direction requests pending on the calling task's submission list. Does not sleep.
int current_outstanding_writes(void);
