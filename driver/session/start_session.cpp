// SPDX-License-Identifier: GPL-2.0
// Starting a session: the snapshot is taken while the file system is frozen,
// so the interception, the session's place in the list and its change
// tracking all take effect while no file-system write is in flight.
#include "driver/session/session_lifecycle.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/cow_request.h"
#include "driver/intercept/saved_sb.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "platform/blkdev.h"
#include "platform/module.h"
#include "platform/time.h"

#define START_SYNC_PASSES 3

// Lists the session and starts its change tracking: the tracking session
// gets its own mapping once, is trusted again from this snapshot on, and is
// listed once. Takes session_list_lock. May sleep.
static void list_session(struct cow_session *cs) {
    struct cts_session *cts = cs->cts;

    down(&session_list_lock);
    list_add_tail_rcu(&cs->list, &session_list_head);
    if (cts) {
        if (!atomic_read(&cts->mapped)) {
            atomic_set(&cts->mapped, 1);
            inc_mapped(cts->ssb);
        }
        cts_clear_error(cts);
        start_cts(cts);
    }
    up(&session_list_lock);
}

// Undoes list_session's listing (the change tracking stays started) and the
// session's own mapping. Takes session_list_lock. May sleep.
static void unlist_and_unmap(struct cow_session *cs) {
    down(&session_list_lock);
    list_del_rcu(&cs->list);
    up(&session_list_lock);
    unset_sb(cs->ssb);
}

// Freeze, interception, listing, thaw; the three clock readings around them.
// 0, or the failing step's result after giving back what it installed. May sleep.
static int snapshot_under_freeze(struct cow_session *cs, struct timespec64 *t0,
                                 struct timespec64 *t1, struct timespec64 *t2) {
    u32 dev = cs->dev;
    int ret;

    ktime_get_coarse_real_ts64(t0);
    ret = freeze_bdev(cs->bdev);
    if (ret)
        return ret;
    ktime_get_coarse_real_ts64(t1);
    cs->snap_info->snapshot_time = t1->tv_sec;

    if (set_sb(cs->ssb, cs->bdev, cow_request)) {
        vsk_err("could not set submit_bio for new session on device (%d,%d)", MAJOR(dev),
                MINOR(dev));
        thaw_bdev(cs->bdev);
        return 1;
    }
    list_session(cs);

    ret = thaw_bdev(cs->bdev);
    if (ret) {
        vsk_err("could not thaw block device (%d,%d).", MAJOR(dev), MINOR(dev));
        unlist_and_unmap(cs);
        return ret;
    }
    ktime_get_coarse_real_ts64(t2);
    return 0;
}

// The session is listed already, and the queries read it under
// session_list_lock: its id and timings are written under that lock too.
// Takes session_list_lock. May sleep.
static void publish_start(struct cow_session *cs, int id, const struct timespec64 *t0,
                          const struct timespec64 *t1, const struct timespec64 *t2) {
    struct timespec64 freeze, frozen;

    calcTimeDiff(t0, t1, &freeze);
    calcTimeDiff(t0, t2, &frozen);
    down(&session_list_lock);
    cs->session_id = id;
    cs->snap_info->freeze_sec = freeze.tv_sec;
    cs->snap_info->freeze_nsec = freeze.tv_nsec;
    cs->snap_info->frozen_sec = frozen.tv_sec;
    cs->snap_info->frozen_nsec = frozen.tv_nsec;
    up(&session_list_lock);
}

int start_cow_session(struct cow_session *cs) {
    struct timespec64 t0, t1, t2;
    u32 dev = cs->dev;
    int ret, id;

    if (!cs->bdev) {
        vsk_err("could not get block device for device (%d,%d).", MAJOR(dev), MINOR(dev));
        return 1;
    }
    if (!cs->ssb) {
        vsk_err("could not get saved submit_bio container for device (%d,%d).", MAJOR(dev),
                MINOR(dev));
        return 1;
    }
    // Most dirty data leaves before the freeze, so the freeze itself is short.
    for (int i = 0; i < START_SYNC_PASSES; i++)
        fsync_bdev(cs->bdev);

    ret = snapshot_under_freeze(cs, &t0, &t1, &t2);
    if (ret)
        return ret;

    if (!(cs->flags & USER_SPACE_FILE)) {
        vsk_err("Error: USER_SPACE_FILE was not set!");
        unlist_and_unmap(cs);
        return 1;
    }
    id = blkdev_clone(cs->dev, cs);
    if (id < 0) {
        // The failed result stays in session_id: the stop tells a failed start by it.
        down(&session_list_lock);
        cs->session_id = id;
        list_del_rcu(&cs->list);
        up(&session_list_lock);
        vsk_err("could not set up clone device for device (%d,%d)", MAJOR(dev), MINOR(dev));
        unset_sb(cs->ssb);
        return 1;
    }
    publish_start(cs, id, &t0, &t1, &t2);

    // Read outside workLock by the replies of the commands.
    WRITE_ONCE(session_count, session_count + 1);
    // Each started session pins the module: removal is refused while a
    // session, its interception or its snapshot device exists.
    __module_get(THIS_MODULE);
    return 0;
}
