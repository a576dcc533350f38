// SPDX-License-Identifier: GPL-2.0
// Commands around a session's IO thread: waiting until it registered, and
// shutting down a session whose thread never came. Also the obsolete
// set-file command, which the tools still send.
#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/control/request_copy.h"
#include "driver/control/session_commands.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/completion.h"
#include "platform/slab.h"
#include "platform/uaccess.h"

// The session of id with a users reference, or NULL. The reference keeps it
// alive while the caller sleeps: a stop waits for it. May sleep (workLock).
static struct cow_session *hold_session_by_id(s32 id) {
    struct cow_session *cs;

    down(&workLock);
    cs = get_cow_session_by_id(id);
    if (cs)
        inc_users(cs);
    up(&workLock);
    return cs;
}

// A thread registered, set up or not yet. Does not sleep.
static bool io_thread_registered(struct io_threads *iot) {
    return atomic_read(&iot->thread_count) > 0;
}

// Whether the session's thread is set up within the wait's bound, whether or
// not an earlier wait consumed its completion. A refused second call
// completes too, while the first may still be setting up: look again. May
// sleep.
static bool wait_io_thread_ready(struct io_threads *iot) {
    unsigned long left = msecs_to_jiffies(VSK_THREAD_WAIT_MS);

    while (!atomic_read(&iot->thread_ready)) {
        left = wait_for_completion_timeout(&iot->thread_started, left);
        if (!left)
            return atomic_read(&iot->thread_ready);
    }
    return true;
}

int handle_ioctlThreadWaitTimeout(unsigned long arg) {
    struct snapshot_request *req = snapshot_request_in(arg);
    struct cow_session *cs;
    int ret = 0;

    if (!req)
        return -1;
    cs = hold_session_by_id(req->session_id);
    if (!cs) {
        kfree(req);
        return -1;
    }
    if (!wait_io_thread_ready(cs->io_threads)) {
        vsk_err("Backing thread for session %d did not start after %d msecs!", req->session_id,
                VSK_THREAD_WAIT_MS);
        ret = -1;
    }
    dec_users(cs);
    kfree(req);
    return ret;
}

int handle_ioctlNoThreadShutdown(unsigned long arg) {
    struct snapshot_request *req = snapshot_request_in(arg);
    struct cow_session *cs;

    if (!req)
        return -1;
    down(&workLock);
    cs = get_cow_session_by_id(req->session_id);
    if (!cs || io_thread_registered(cs->io_threads)) {
        up(&workLock);
        kfree(req);
        return 0;
    }
    invalidate_session(cs, VSK_REASON_NO_THREADS);
    io_thread_close_if_absent(cs->io_threads);
    vsk_err("voskel session vsk%d had no threads running, shutting down!", cs->session_id);
    // Stopped without letting go of workLock: released in between, a stop
    // and a start could hand the id to a new session, which this stop would
    // then end instead.
    stop_vsk_session_locked(req);
    up(&workLock);
    kfree(req);
    return -1;
}

int handle_SetCowFile(unsigned long arg) {
    struct set_file_request *req = (struct set_file_request *)kzalloc(sizeof(*req), GFP_KERNEL);

    if (!req) {
        vsk_err("Could not allocate set file request.");
        return 1;
    }
    if (copy_from_user(req, (const void __user *)arg, sizeof(*req)))
        vsk_err("Could not copy set file requset from user space.");
    kfree(req);
    return 1;
}
