// SPDX-License-Identifier: GPL-2.0
// Looking up one session: by device, and its device path, backing file name
// and error text by id; and the listing of the IO-thread queues.
#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/control/query_commands.h"
#include "driver/control/request_copy.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/slab.h"
#include "platform/string.h"

#define NOT_FOUND 255
#define NO_ERROR_TEXT "NO ERROR"

int handle_ioctlGetVKDev(unsigned long arg) {
    struct snapshot_request *req = snapshot_request_in(arg);
    struct cow_session *cs;
    int ret = -1;

    if (!req)
        return -1;
    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        if (MAJOR(cs->dev) == (u32)req->major && MINOR(cs->dev) == (u32)req->minor) {
            req->session_id = cs->session_id;
            ret = 0;
            break;
        }
    }
    up(&session_list_lock);
    if (ret == 0 && request_out(arg, req, sizeof(*req))) {
        vsk_err("Could not copy snapshot request to user space.");
        ret = -1;
    }
    kfree(req);
    return ret;
}

// Copies one text of the session of req->session_id, with its NUL, into
// req->text; the rest of text stays as sent. 0 found, NOT_FOUND otherwise.
static int copy_session_text(struct string_request *req, size_t offset) {
    struct cow_session *cs;
    int ret = NOT_FOUND;

    down(&session_list_lock);
    cs = get_cow_session_by_id(req->session_id);
    if (cs) {
        const char *text = (const char *)cs->text + offset;
        memcpy(req->text, text, strnlen(text, SESSION_PATH_LEN - 1) + 1);
        ret = 0;
    }
    up(&session_list_lock);
    return ret;
}

int ioctl_get_real_device_path(struct string_request *req) {
    return copy_session_text(req, offsetof(struct session_text, real_device_path));
}

int ioctl_get_backing_file(struct string_request *req) {
    return copy_session_text(req, offsetof(struct session_text, backing_file));
}

int ioctl_get_session_error(struct string_request *req) {
    struct cow_session *cs;

    down(&session_list_lock);
    cs = get_cow_session_by_id(req->session_id);
    if (cs)
        get_session_error(cs, req->text);
    else
        strncpy(req->text, NO_ERROR_TEXT, sizeof(req->text));
    up(&session_list_lock);
    return 0;
}

// Copies the request in, runs the worker and copies the request back in
// every case. The worker's 0 gives 0; anything else -1.
static int string_command(unsigned long arg, int (*worker)(struct string_request *)) {
    struct string_request *req = string_request_in(arg);
    int ret;

    if (!req)
        return -1;
    ret = worker(req) == 0 ? 0 : -1;
    if (request_out(arg, req, sizeof(*req))) {
        vsk_err("Could not copy string erquest to user space.");
        ret = -1;
    }
    kfree(req);
    return ret;
}

int handle_ioctlGetDevPath(unsigned long arg) {
    return string_command(arg, ioctl_get_real_device_path);
}

int handle_ioctlGetBackingFile(unsigned long arg) {
    return string_command(arg, ioctl_get_backing_file);
}

int handle_ioctlGetSessionError(unsigned long arg) {
    return string_command(arg, ioctl_get_session_error);
}

void ioctl_list_locks(void) {
    struct cow_session *cs;

    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        struct io_threads *iot = cs->io_threads;

        if (!iot || atomic_read(&iot->thread_count) <= 0)
            continue;
        vsk_info("SESSION %d: tid: %d, bio_list_count: %d", cs->session_id, 0,
                 iot->threads[0] ? atomic_read(&iot->threads[0]->bio_list_count) : 0);
    }
    up(&session_list_lock);
}

int handle_ioctlListLokcs(unsigned long) {
    ioctl_list_locks();
    return 0;
}
