// SPDX-License-Identifier: GPL-2.0
// The interception routine: every request of a snapshotted disk passes here.
// A write is held back, by resubmitting it or by sleeping until a copy under
// way ends, until the old contents of every block it overwrites are saved for
// each session of its device; then it is recorded for change tracking and
// handed to the disk's own routine.
#include "driver/intercept/cow_request.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/change_records.h"
#include "driver/intercept/saved_sb.h"
#include "driver/intercept/saved_sb_internal.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "driver/store/store_map.h"
#include "platform/blkdev.h"
#include "platform/processor.h"
#include "platform/rcupdate.h"
#include "platform/sched.h"
#include "platform/time.h"

// Consecutive blocks a pass claimed: their copies are issued once the
// semaphore is released.
struct cow_claim {
    struct cow_session *cs; // held by the request's session node
    u64 first;
    u32 count;
};

// What the first pass found.
struct cow_pass {
    bool wait;                   // a block is being copied or read elsewhere
    struct cow_session *wait_cs; // session of the first block waited for; held by its node
    u64 wait_block;
    unsigned int claimed; // blocks claimed
    unsigned int runs;    // entries of claims
    struct cow_claim claims[COW_CLAIM_RUNS];
};

// A block that held the session's own store at the freeze has nothing of the
// snapshot to save: the store's writes go there uncopied, for this session
// alone. Whose pages a write carries says nothing of where it lands, so only
// the destination counts. Does not sleep.
static bool own_store_block(struct cow_session *cs, u64 block) {
    return store_map_holds(smp_load_acquire(&cs->store_map), block);
}

// A check result of -1 (beyond the bitmap) counts as set. Does not sleep.
static bool bit_set(struct spbm *map, u64 block) {
    return spbm_check_bit(map, block) != 0;
}

// Blocks that begin inside the session's device; the last one may end past
// it. A block that begins beyond has nothing of the snapshot to save.
static u64 device_blocks(struct cow_session *cs) {
    u64 bytes = bdev_nr_sectors(cs->bdev) * SECTOR_SIZE;
    u64 blocks = (bytes + cs->block_size - 1) / cs->block_size;
    u64 bits = cs->copying->bit_count;

    return blocks < bits ? blocks : bits;
}

// The blocks the request touches in the session's numbering, clipped to the
// device's blocks (one beyond counts as saved). False when there are none.
static bool request_blocks(struct cow_session *cs, struct bio *bio, u64 *first, u64 *last) {
    u64 sectors = bio->bi_iter.bi_size / SECTOR_SIZE;
    u64 start = cs->bdev->bd_start_sect;
    u64 sector = bio->bi_iter.bi_sector;
    u64 first_sector, blocks = device_blocks(cs);

    if (!sectors)
        return false;
    // A write of the whole disk may begin before the partition.
    if (sector < start) {
        if (sector + sectors <= start)
            return false;
        sectors -= start - sector;
        sector = start;
    }
    first_sector = sector - start;
    *first = first_sector * SECTOR_SIZE / cs->block_size;
    *last = (first_sector + sectors - 1) * SECTOR_SIZE / cs->block_size;
    if (*first >= blocks)
        return false;
    if (*last >= blocks)
        *last = blocks - 1;
    return true;
}

// Tests one block and claims it when nobody saved or claimed it. Caller
// holds session_list_lock, which serialises every claim. May sleep.
static void claim_block(struct cow_pass *pass, struct cow_session *cs, u64 block) {
    if (bit_set(cs->cowed, block) || own_store_block(cs, block))
        return;
    if (bit_set(cs->reading, block) || bit_set(cs->copying, block)) {
        if (!pass->wait_cs) {
            pass->wait_cs = cs;
            pass->wait_block = block;
        }
        pass->wait = true;
        return;
    }
    // A copy completing meanwhile sets cowed before it clears copying.
    if (bit_set(cs->cowed, block))
        return;
    struct cow_claim *run = pass->runs ? &pass->claims[pass->runs - 1] : nullptr;
    bool extends = run && run->cs == cs && run->first + run->count == block;

    if (pass->claimed == COW_CLAIMS_PER_PASS || (!extends && pass->runs == COW_CLAIM_RUNS)) {
        pass->wait = true; // claimed on a later pass
        return;
    }
    if (spbm_set_bit(cs->copying, block) == 0) {
        vsk_err("Failed to set cow bit!");
        invalidate_session(cs, VSK_REASON_COW_REQ_COPYING_SET_BIT);
        return;
    }
    pass->claimed++;
    if (extends)
        run->count++;
    else
        pass->claims[pass->runs++] = {cs, block, 1};
}

// The first pass over the sessions of the request. Caller holds
// session_list_lock. May sleep.
static void first_pass(struct cow_pass *pass, struct list_head *sessions, struct bio *bio) {
    struct session_node *node;
    u64 first, last;

    list_for_each_entry(node, sessions, list) {
        struct cow_session *cs = node->cs;

        if (is_shutdown(cs) || is_error(cs))
            continue;
        if (!request_blocks(cs, bio, &first, &last))
            continue;
        for (u64 block = first; block <= last; block++)
            claim_block(pass, cs, block);
    }
}

// Issues the copy of one claimed block. May sleep.
static void issue_copy(struct cow_session *cs, u64 block) {
    // A store slower than the disk: wait here for room rather than let the
    // queue grow until memory runs out. A session that stopped or failed
    // meanwhile takes no more copies.
    if (!io_thread_wait_for_room(cs))
        return;
    if (!cow_block(cs, block, cs->bdev))
        invalidate_session(cs, VSK_REASON_COW_REQ_COWED_SET_BIT);
}

// Issues the copies of the blocks the pass claimed. May sleep.
static void issue_copies(struct cow_pass *pass) {
    for (unsigned int i = 0; i < pass->runs; i++) {
        struct cow_claim *claim = &pass->claims[i];

        for (u32 n = 0; n < claim->count; n++)
            issue_copy(claim->cs, claim->first + n);
    }
}

// True while the task has submissions waiting for this routine to return.
// Does not sleep.
static bool task_has_pending(void) {
    struct bio_list *pending = current->bio_list;

    return pending && (!bio_list_empty(&pending[0]) || !bio_list_empty(&pending[1]));
}

// True while the block a pass waited for is still being copied or read for a
// session that still copies. Does not sleep.
static bool block_busy(struct cow_session *cs, u64 block) {
    return is_valid_session(cs) && (bit_set(cs->copying, block) || bit_set(cs->reading, block));
}

// Sleeps until the block that the pass waited for is copied or read, after a
// poll about as long as a fast disk's copy read, which costs less than a
// wake-up, instead of sending the write round again: a write that came back
// at once would take session_list_lock again and again while the copy is on
// its way, and hold up the writers that have blocks to claim. Only while
// nothing else of the task is pending, since that goes out only after this
// routine returns and may be what the block waits for; and only while the
// request holds no entry of the disk's queue (lent): a freeze would wait for
// the sleeper, and the copy it waits for, still on another task's list,
// for the thaw. The clearing of a bit, a stop and a failure wake the wait;
// it looks again now and then all the same. The session is held by the
// request's node. True when it waited for the block, false when the write
// is to come round again. May sleep.
static bool wait_for_block(struct cow_pass *pass, bool lent) {
    struct cow_session *cs = pass->wait_cs;
    u64 block = pass->wait_block;

    if (!cs || task_has_pending())
        return false;
    if (!lent) {
        // The poll alone, without sleeping; the write then comes round.
        u64 end = ktime_get_ns() + COW_BLOCK_POLL_NS;

        while (block_busy(cs, block) && !need_resched() && ktime_get_ns() < end)
            cpu_relax();
        return false;
    }
    while (block_busy(cs, block))
        wait_event_idle_timeout_polled(*block_wait_queue(cs, block), !block_busy(cs, block),
                                       COW_BLOCK_RECHECK, COW_BLOCK_POLL_NS);
    return true;
}

// True when the disk dispatches through a table of ours. Does not sleep.
static bool table_is_ours(struct gendisk *disk) {
    return READ_ONCE(smp_load_acquire(&disk->fops)->submit_bio) == cow_request;
}

// The routine the disk had before. c is the request's container, or NULL
// when the disk has none although our table is installed. Does not sleep.
static void (*orig_routine(struct saved_sb *c, struct bio *bio))(struct bio *) {
    return c ? ssb_orig_routine(c) : get_orig_sb(bio->bi_bdev->bd_disk);
}

// Hands the request to routine, the disk's old one. Without one the request
// fails: the table keeps its routine, since a submitter that chose it may
// load it again at any time and must never find none. A session start
// refuses such a disk, so this is logged once. May sleep.
static void forward_to(void (*routine)(struct bio *), struct bio *bio) {
    if (routine) {
        // Directly: submit_bio_noacct would bring it back here.
        routine(bio);
        return;
    }
    if (!atomic_xchg(&unrouted_logged, 1))
        vsk_err("failed to get default request fn for device, incrementals would fail");
    bio_io_error(bio);
}

static void forward_request(struct saved_sb *c, struct bio *bio) {
    forward_to(orig_routine(c, bio), bio);
}

// Records the write for every change tracking whose device holds part of it
// (a whole disk and its partition each get their own record). Found and
// recorded inside one read-side section: a change tracking is freed by the
// unload only after the grace period that follows its leaving the list, so
// no recorder ever holds one that is gone. Found after the sessions: a
// session whose blocks are saved was listed before the copy that saved
// them, so its change tracking is listed too. Does not sleep.
static void record_for_trackers(struct bio *bio) {
    rcu_read_lock();
    for (struct cts_session *cts = get_cts_session_bio(bio); cts;
         cts = next_cts_session_bio(bio, cts))
        record_change(cts, bio, 0);
    rcu_read_unlock();
}

// The session needs nothing of the write but a users count: every block of it
// is saved already. A saved block stays saved for the session's life, and its
// bit is set only once its copy is queued, under the bitmap's lock that the
// test takes. Does not sleep.
static bool blocks_saved(struct cow_session *cs, struct bio *bio) {
    u64 first, last;

    if (!request_blocks(cs, bio, &first, &last))
        return true;
    for (u64 block = first; block <= last; block++) {
        if (!bit_set(cs->cowed, block) && !own_store_block(cs, block))
            return false;
    }
    return true;
}

// A multi-queue disk's path cuts a write too big for its queue and sends the
// rest back through submit_bio_noacct, that is through the interception,
// where it would be checked again and recorded a second time. The write that
// goes on is cut to the queue's limits here instead: each piece is recorded
// once, as it goes to the disk, and the rest comes back as a write of its
// own. Only when routine is called at once: a piece waiting on this task's
// list would hold an element of the disk's split set that the next cut waits
// for. The piece to record and forward, or NULL when the block layer ended
// the write. May sleep.
static struct bio *cut_to_limits(void (*routine)(struct bio *), struct bio *bio) {
    return routine ? bio_split_to_limits(bio) : bio;
}

// How a pass of a request ended.
enum pass_end {
    PASS_DONE,  // the request went on, was sent round again or failed
    PASS_AGAIN, // it waited for a block: the next pass follows at once
};

// One pass of a write while c (or none) holds the disk's container; *bio
// becomes the piece that goes on when the write is cut; lent says the
// request's queue entry is given back. Every way out releases the session
// references. May sleep.
static enum pass_end cow_pass_once(struct saved_sb *c, struct bio **biop, bool lent) {
    struct session_node_slots slots;
    LIST_HEAD(sessions);
    struct cow_pass pass;
    struct bio *bio = *biop;
    void (*routine)(struct bio *) = nullptr;
    enum pass_end end = PASS_DONE;

    slots.used = 0;
    pass.wait = false;
    pass.wait_cs = nullptr;
    pass.wait_block = 0;
    pass.claimed = 0;
    pass.runs = 0;

    // A rewrite of saved blocks claims nothing: it goes on without
    // session_list_lock, which every other writer and snapshot read waits for.
    // The write is cut as on the locked path, outside the read-side sections
    // since the cut may sleep.
    if (get_ready_cow_sessions(bio, &sessions, &slots, blocks_saved)) {
        routine = orig_routine(c, bio);
        bio = cut_to_limits(routine, bio);
        *biop = bio;
        if (!bio)
            goto out;
        goto go_on;
    }
    down(&session_list_lock);
    get_cow_sessions_in(bio, &sessions, &slots);
    first_pass(&pass, &sessions, bio);
    // Only the pass that lets the write go on records it, cut first so that
    // the record is that of the piece that goes on.
    if (!pass.claimed && !pass.wait) {
        routine = orig_routine(c, bio);
        bio = cut_to_limits(routine, bio);
        *biop = bio;
    }
    up(&session_list_lock);
    if (!bio)
        goto out;

    if (pass.claimed) {
        // The copies were queued before the request and are dispatched first.
        issue_copies(&pass);
        submit_bio_noacct(bio);
        goto out;
    }
    if (pass.wait) {
        if (wait_for_block(&pass, lent)) {
            end = PASS_AGAIN;
            goto out;
        }
        // The processor is given up only while no write of the task waits.
        if (current_outstanding_writes() == 0)
            io_schedule();
        submit_bio_noacct(bio);
        goto out;
    }
go_on:
    record_for_trackers(bio);
    forward_to(routine, bio);
out:
    put_cow_sessions_in(&sessions, &slots);
    return end;
}

// Runs the passes of one request while c (or none) holds the disk's
// container; lent as for cow_pass_once. May sleep.
static void cow_request_held(struct saved_sb *c, struct bio *bio, bool lent) {
    // Reads pass unrecorded. They copy nothing, so they hold no session: a
    // holder that cannot be had would fail a session for a request that
    // could not hurt it. An IO thread's writes are copied and recorded like
    // any other: only their destination, a block of the session's own store,
    // lets them pass uncopied, and for that session alone.
    if (!op_is_write(bio->bi_opf)) {
        forward_request(c, bio);
        return;
    }
    while (cow_pass_once(c, &bio, lent) == PASS_AGAIN) {
    }
}

// A multi-queue disk's own path enters the disk's queue itself, and an entry
// waits for a thaw however many the caller holds: the entry that the submit
// path holds for this routine is lent for the whole request, so that a
// freeze of the queue (an elevator switch, say) never waits for a request
// that waits inside the interception or at that second entry. A bio-based
// disk's routine is called inside the entry, as the block layer calls it.
// The queue lent, or NULL. Does not sleep.
static struct request_queue *lend_entry(struct saved_sb *c, struct bio *bio) {
    struct request_queue *q = bio->bi_bdev->bd_disk->queue;

    if (!c || !ssb_multi_queue(c))
        return nullptr;
    blk_queue_exit(q);
    return q;
}

// Enters the lent queue again before the routine returns, for the submit
// path to leave; waits while the queue is frozen. May sleep.
static void take_entry_back(struct request_queue *q) {
    if (q)
        blk_queue_reenter(q);
}

void cow_request(struct bio *bio) {
    struct gendisk *disk = bio->bi_bdev->bd_disk;
    struct saved_sb *c = enter_ssb(disk);
    struct request_queue *lent;

    // The last mapping went while this request was on its way in: the
    // disk's own table serves it now.
    if (!c && !table_is_ours(disk)) {
        submit_bio_noacct(bio);
        return;
    }
    lent = lend_entry(c, bio);
    cow_request_held(c, bio, lent != nullptr);
    take_entry_back(lent);
    if (c)
        exit_ssb(c);
}

void pass_request(struct bio *bio) {
    struct saved_sb *c = enter_ssb(bio->bi_bdev->bd_disk);
    struct request_queue *lent = lend_entry(c, bio);

    forward_request(c, bio);
    take_entry_back(lent);
    if (c)
        exit_ssb(c);
}

int current_outstanding_writes(void) {
    struct bio_list *pending = current->bio_list;
    struct bio *bio;
    int writes = 0;

    if (!pending)
        return 0;
    bio_list_for_each(bio, &pending[0]) {
        if (op_is_write(bio->bi_opf))
            writes++;
    }
    return writes;
}
