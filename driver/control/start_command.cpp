// SPDX-License-Identifier: GPL-2.0
// The start command: checks the request, creates and starts the session
// under workLock and turns the outcome into the reply.
#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/control/request_copy.h"
#include "driver/control/session_commands.h"
#include "driver/session/session.h"
#include "driver/session/session_lifecycle.h"
#include "driver/snapdev/clone.h"
#include "platform/slab.h"
#include "platform/sprintf.h"
#include "platform/string.h"

// A text field of the request must end within its width: the session keeps
// its texts NUL-terminated, and a cut text could name another session's
// file. Does not sleep.
static bool text_terminated(const char *text, size_t width, const char *field) {
    if (strnlen(text, width) < width)
        return true;
    vsk_err("Snapshot request field %s is not terminated within its %zu bytes.", field, width);
    return false;
}

// Whether every text of req ends within its field and the stored backing file
// name (the base, the suffix and the slot the session will get) fits its
// field whole. Does not sleep.
static bool request_texts_valid(const struct snapshot_request *req, int slot) {
    char digits[12];
    size_t stored;

    if (!text_terminated(req->label, sizeof(req->label), "label") ||
        !text_terminated(req->real_device_path, sizeof(req->real_device_path),
                         "real_device_path") ||
        !text_terminated(req->backing_file, sizeof(req->backing_file), "backing_file") ||
        !text_terminated(req->extra_path, sizeof(req->extra_path), "extra_path"))
        return false;
    stored = strlen(req->backing_file) + strlen(SESSION_BACKING_FILE_SUFFIX) +
             (size_t)scnprintf(digits, sizeof(digits), "%d", slot);
    if (stored < SESSION_PATH_LEN)
        return true;
    vsk_err("Backing file name of %zu bytes does not fit in %d bytes with its suffix for slot %d.",
            stored, SESSION_PATH_LEN, slot);
    return false;
}

// The request names the full backing file name of a live session. Caller
// holds workLock, under which the list does not change. Does not sleep.
static bool backing_file_in_use(const struct snapshot_request *req) {
    struct cow_session *cs;

    list_for_each_entry(cs, &session_list_head, list) {
        if (strncmp(req->backing_file, cs->text->backing_file, SESSION_PATH_LEN) == 0)
            return true;
    }
    return false;
}

// The device numbers must fit their parts of a device number; otherwise a
// minor could carry another major (the snapshot disks' own among them).
static bool device_numbers_valid(const struct snapshot_request *req) {
    if (req->major >= 0 && (u32)req->major < (1U << (32 - MINORBITS)) && req->minor >= 0 &&
        (u32)req->minor <= MINORMASK)
        return true;
    vsk_err("Invalid device number (%d,%d) in snapshot request.", req->major, req->minor);
    return false;
}

// The checks of a start, in order; true when the session may be created.
// Caller holds workLock. Does not sleep.
static bool start_allowed(struct snapshot_request *req) {
    if (session_count > VSK_MAX_SESSIONS - 1) {
        vsk_err("Reached max simultaneous snapshots. Can not create new snapshots!");
        return false;
    }
    if (req->major == CLONE_MAJOR) {
        vsk_err("Can not take snapshot of Voskel Device!");
        return false;
    }
    if (!device_numbers_valid(req))
        return false;
    if (shutdown_requested == 1) {
        vsk_err("Driver is currently not accepting new Voskel sessions request.");
        return false;
    }
    if (!request_texts_valid(req, next_replica()))
        return false;
    if (backing_file_in_use(req)) {
        req->session_id = -2;
        vsk_err("Backing file `%s' is already in use by another active session.",
                req->backing_file);
        return false;
    }
    return true;
}

static void fill_start_reply(struct snapshot_request *req, const struct cow_session *cs) {
    req->session_id = cs->session_id;
    req->snapshot_time = cs->snap_info->snapshot_time;
    req->freeze_sec = cs->snap_info->freeze_sec;
    req->freeze_nsec = cs->snap_info->freeze_nsec;
    req->frozen_sec = cs->snap_info->frozen_sec;
    req->frozen_nsec = cs->snap_info->frozen_nsec;
    req->flags |= SESSION_STARTED;
}

struct cow_session *ioctl_start_vsk_session(struct snapshot_request *req) {
    struct cow_session *cs;

    if (!start_allowed(req))
        return nullptr;
    cs = new_cow_session(req);
    if (!cs) {
        vsk_err("could not create new session for device:(%d,%d).", req->major, req->minor);
        return nullptr;
    }
    vsk_info("starting new session on device:(%d,%d).", MAJOR(cs->dev), MINOR(cs->dev));
    if (start_cow_session(cs)) {
        vsk_err("could not start new session for device:(%d,%d).", MAJOR(cs->dev), MINOR(cs->dev));
        // Never counted, so the stop does not lower session_count.
        stop_cow_session(cs);
        put_cow_session(cs);
        return nullptr;
    }
    vsk_info("session started for device:(%d,%d) with session id: vsk%d", MAJOR(cs->dev),
             MINOR(cs->dev), cs->session_id);
    fill_start_reply(req, cs);
    return cs;
}

// A session whose reply never reached the tool is one nobody knows the id
// of: it is taken down again. Caller holds workLock. May sleep.
static void undo_start(struct cow_session *cs) {
    down(&session_list_lock);
    list_del_rcu(&cs->list);
    up(&session_list_lock);
    stop_cow_session(cs);
    put_cow_session(cs);
}

// workLock is held across the reply as well, so that no stop can take down
// the new session before a failed reply undoes it.
int handle_ioctlStartVK2(unsigned long arg) {
    struct snapshot_request *req = snapshot_request_in(arg);
    struct cow_session *cs = nullptr;
    bool locked;
    int ret;

    if (!req)
        return -1;
    locked = down_interruptible(&workLock) == 0;
    if (locked)
        cs = ioctl_start_vsk_session(req);
    req->session_count = READ_ONCE(session_count);
    if (request_out(arg, req, sizeof(*req))) {
        vsk_err("Could not copy snapshot request to user space.");
        if (cs)
            undo_start(cs);
        ret = -1;
    } else {
        ret = cs ? 0 : -1;
    }
    if (locked)
        up(&workLock);
    kfree(req);
    return ret;
}
