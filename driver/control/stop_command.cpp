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
// stop. Does not sleep.
static void fail_absent_io_thread(struct cow_session *cs) {
    if (cs && io_thread_close_if_absent(cs->io_threads))
        invalidate_session(cs, VSK_REASON_NO_THREADS);
}

int stop_vsk_session_locked(struct snapshot_request *req) {
    s32 id = req->session_id;
    struct cow_session *cs = get_cow_session_by_id(id);

    fail_absent_io_thread(cs);
    if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
        vsk_err("Can not stop mounted vsk session vsk%d, please unmount and try again.", id);
        return 1;
    }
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
    s32 id;

    list_for_each_entry_safe(cs, next, &session_list_head, list) {
        id = cs->session_id;
        fail_absent_io_thread(cs);
        if (bdev_stop_wait_flush(CLONE_MAJOR, id)) {
            vsk_err("Can not stop mounted vsk session vsk%d, please unmount and try again.", id);
            return 1;
        }
        vsk_info("stopping vsk session vsk%d.", id);
        // Unlisted first, as a single stop does: a writer that found the
        // session under the lock holds it by then, and no later one finds
        // it, so the wait for its holders cannot miss one.
        down(&session_list_lock);
        list_del_rcu(&cs->list);
        up(&session_list_lock);
        stop_cow_session(cs);
        put_cow_session(cs);
        vsk_info("vsk session vsk%d stopped.", id);
    }
    return 0;
}
