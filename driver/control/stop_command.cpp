// SPDX-License-Identifier: GPL-2.0
// Stopping sessions: the stop command, the stop of every session at unload,
// and the retirement of a snapshot device that comes first in both.
#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/control/request_copy.h"
#include "driver/control/session_commands.h"
#include "driver/intercept/saved_sb.h"
#include "driver/session/session.h"
#include "driver/session/session_lifecycle.h"
#include "driver/snapdev/clone.h"
#include "driver/store/io_thread.h"
#include "platform/blkdev.h"
#include "platform/slab.h"
#include "platform/string.h"
#include "platform/time.h"
#include "platform/workqueue.h"

// Flushes the snapshot device through an open of its own. The open follows
// the snapshot devices' open policy, so it fails for a caller outside the
// starting tool's process tree; the shutdown is tried all the same. A minor
// that does not fit a device number is never opened: it would name a device
// of another major. May sleep.
static void flush_snapshot_device(int major, int minor) {
    struct block_device *bdev;
    long err = -ENXIO;

    if (minor >= 0 && (u32)minor <= MINORMASK) {
        bdev = blkdev_get_by_dev(MKDEV((u32)major, (u32)minor), BLK_OPEN_READ, nullptr, nullptr);
        if (!IS_ERR(bdev)) {
            fsync_bdev(bdev);
            blkdev_put(bdev, nullptr);
            return;
        }
        err = PTR_ERR(bdev);
    }
    vsk_warn("failed to get (%d, %d) block device: %ld", major, minor, err);
}

int bdev_stop_wait_flush(int major, int minor) {
    for (int attempt = 0; attempt < VSK_STOP_ATTEMPTS; attempt++) {
        flush_snapshot_device(major, minor);
        if (blkdev_shutdown(minor) == 0)
            return 0;
        msleep(VSK_STOP_RETRY_MS);
    }
    return 1;
}

// Without an IO thread a snapshot read, or the flush of the device's
// retirement, would wait for ever and keep the device open, refusing every
// stop. True when the session has no IO thread and never will. Does not sleep.
static bool fail_absent_io_thread(struct cow_session *cs) {
    if (!cs || !io_thread_close_if_absent(cs->io_threads))
        return false;
    invalidate_session(cs, VSK_REASON_NO_THREADS);
    return true;
}

// Unlists, stops and releases a listed session whose snapshot device is gone.
// Caller holds workLock. May sleep.
static void end_listed_session(struct cow_session *cs) {
    s32 id = cs->session_id;

    vsk_info("stopping vsk session vsk%d.", id);
    // Unlisted first, as a single stop does: a writer that found the
    // session under the lock holds it by then, and no later one finds it,
    // so the wait for its holders cannot miss one.
    down(&session_list_lock);
    list_del_rcu(&cs->list);
    up(&session_list_lock);
    stop_cow_session(cs);
    put_cow_session(cs);
    vsk_info("vsk session vsk%d stopped.", id);
}

// A session without an IO thread whose stop its snapshot device's openers
// refused serves nobody: the device's last ordinary close has it stopped
// here, as nothing else would once the openers' process has gone. The close
// runs under the disk's open lock, which deleting the disk takes, so the stop
// runs in the shared worker.
static struct work_struct closed_device_stops;

static void stop_closed_sessions(struct work_struct *work) {
    struct cow_session *cs, *next;

    (void)work;
    down(&workLock);
    list_for_each_entry_safe(cs, next, &session_list_head, list) {
        struct clone *clone = get_blkdev_replica(cs->session_id);

        if (!clone || !atomic_read(&clone->stop_at_close) || atomic_read(&clone->users) > 0)
            continue;
        if (blkdev_shutdown(cs->session_id) == 0)
            end_listed_session(cs);
    }
    up(&workLock);
}

void init_closed_session_stops(void) {
    INIT_WORK(&closed_device_stops, stop_closed_sessions);
}

void schedule_closed_session_stops(void) {
    schedule_work(&closed_device_stops);
}

void cancel_closed_session_stops(void) {
    cancel_work_sync(&closed_device_stops);
}

// The device of session id is to be stopped at its last ordinary close;
// when that close came already, now. Caller holds workLock. Does not sleep.
static void stop_at_last_close(s32 id) {
    struct clone *clone = get_blkdev_replica(id);

    if (!clone)
        return;
    atomic_set(&clone->stop_at_close, 1);
    // Pairs with the close's decrement: it sees the mark, or this sees it gone.
    smp_mb();
    if (atomic_read(&clone->users) == 0)
        schedule_closed_session_stops();
}

// Retires the snapshot device of session id (cs, when listed): 0 gone, 1
// refused while it is open (logged). Caller holds workLock. May sleep.
static int retire_session_device(struct cow_session *cs, s32 id) {
    bool threadless = fail_absent_io_thread(cs);

    if (!bdev_stop_wait_flush(CLONE_MAJOR, id))
        return 0;
    vsk_err("Can not stop mounted vsk session vsk%d, please unmount and try again.", id);
    if (threadless)
        stop_at_last_close(id);
    return 1;
}

int stop_vsk_session_locked(struct snapshot_request *req) {
    s32 id = req->session_id;
    struct cow_session *cs = get_cow_session_by_id(id);

    if (retire_session_device(cs, id))
        return 1;
    down(&session_list_lock);
    cs = get_cow_session_by_id(id);
    if (!cs) {
        up(&session_list_lock);
        return 0;
    }
    vsk_info("stopping vsk session vsk%d.", id);
    list_del_rcu(&cs->list);
    up(&session_list_lock);

    strscpy(req->backing_file, cs->text->backing_file, sizeof(req->backing_file));
    // Whether the interception could be given back does not change the result.
    stop_cow_session(cs);
    put_cow_session(cs);
    vsk_info("vsk session vsk%d stopped.", id);
    return 0;
}

int ioctl_stop_vsk_session(struct snapshot_request *req) {
    int ret;

    if (down_interruptible(&workLock))
        return 1;
    ret = stop_vsk_session_locked(req);
    up(&workLock);
    return ret;
}

int handle_ioctlStopVK(unsigned long arg) {
    struct snapshot_request *req = snapshot_request_in(arg);
    int stopped, copied;

    if (!req)
        return -1;
    stopped = ioctl_stop_vsk_session(req);
    req->session_count = READ_ONCE(session_count);
    copied = request_out(arg, req, sizeof(*req));
    kfree(req);
    return stopped == 0 && copied == 0 ? 0 : -1;
}

int stop_all_vsk_sessions(void) {
    struct cow_session *cs, *next;

    list_for_each_entry_safe(cs, next, &session_list_head, list) {
        if (retire_session_device(cs, cs->session_id))
            return 1;
        end_listed_session(cs);
    }
    return 0;
}
