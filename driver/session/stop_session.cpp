// SPDX-License-Identifier: GPL-2.0
// Stopping and releasing a session. The stop also cleans up after a start
// that failed: such a start has given back what it installed (its
// session_id is 0 or negative then), and the stop only ends what may still
// refer to the session.
#include "driver/session/session_lifecycle.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/saved_sb.h"
#include "driver/maps/extent_map.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "driver/store/io_thread.h"
#include "driver/store/store_map.h"
#include "platform/blkdev.h"
#include "platform/module.h"
#include "platform/rcupdate.h"
#include "platform/sched.h"
#include "platform/slab.h"

// Tells the IO thread to drain its queue without IO and end. stop_threads is
// raised before the wake-up and tested by the thread after it prepared to
// sleep, so the wake-up cannot be lost. Does not sleep.
static void end_io_thread(struct io_threads *iot) {
    struct io_thread *t;

    if (!iot)
        return;
    atomic_inc(&iot->stop_threads);
    t = iot->threads[0];
    if (t && atomic_read(&t->attached) > 0)
        wake_up(&t->io_wait);
}

// Every holder lets go in the end: writes that selected the session before
// the stop, copy reads and forwarded snapshot reads in flight, the IO thread
// and the thread-wait command. There is no time limit. A write that selects
// sessions without session_list_lock takes its users count inside an RCU
// read-side section: once the sections open now have closed, every such
// write either holds its count or sees the shutdown. May sleep.
static void wait_for_holders(struct cow_session *cs) {
    synchronize_rcu();
    while (get_users(cs))
        schedule();
}

int stop_cow_session(struct cow_session *cs) {
    bool started = cs->session_id > 0;
    int ret = 0;

    // From here on no new write selects the session, and none waits for
    // one of its blocks.
    atomic_inc(&cs->shutdown);
    wake_all_block_waiters(cs);
    if (started) {
        blkdev_unclone(cs->session_id);
        if (unset_sb(cs->ssb)) {
            vsk_err("could not set submit_bio to original submit_bio for device (%d,%d)",
                    MAJOR(cs->dev), MINOR(cs->dev));
            ret = 1;
        }
    }
    end_io_thread(cs->io_threads);
    wait_for_holders(cs);
    // Nothing can reach the queue any more: the snapshot device is gone and
    // every copy read has completed.
    if (cs->io_threads)
        io_thread_fail_queued(cs->io_threads);
    if (started) {
        // Read outside workLock by the replies of the commands.
        WRITE_ONCE(session_count, session_count - 1);
        module_put(THIS_MODULE);
    }
    return ret;
}

// A change-tracking session that a failed start created and never listed
// belongs to the session; a started one belongs to ct_list_head. May sleep.
static void put_unstarted_cts(struct cts_session *cts) {
    if (!cts || cts->started)
        return;
    if (cts->ssb)
        put_ssb(cts->ssb);
    kfree(cts);
}

void put_cow_session(struct cow_session *cs) {
    if (!cs) {
        vsk_err("%s: cs == NULL!", "put_cow_session");
        return;
    }
    // A write walking the session list without its lock may still stand on
    // the unlinked record.
    synchronize_rcu();
    kfree(cs->error_msg);
    if (cs->io_threads) {
        free_io_threads(cs->io_threads);
        kfree(cs->io_threads);
    }
    kfree(cs->snap_info);
    kfree(cs->text);
    if (cs->ssb)
        put_ssb(cs->ssb);
    if (cs->copying)
        free_spbm(cs->copying);
    if (cs->cowed)
        free_spbm(cs->cowed);
    if (cs->reading)
        free_spbm(cs->reading);
    if (cs->em)
        free_extent_map(cs->em);
    free_store_map(cs->store_map);
    bioset_exit(&cs->bio_set);
    bioset_exit(&cs->copy_bio_set);
    if (cs->bdev)
        blkdev_put(cs->bdev, nullptr);
    put_unstarted_cts(cs->cts);
    kfree(cs);
}
