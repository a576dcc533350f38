// SPDX-License-Identifier: GPL-2.0
// The session lists: a fixed one of 16 entries and one of the caller's size.
#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/control/query_commands.h"
#include "driver/session/session.h"
#include "platform/slab.h"
#include "platform/uaccess.h"

#define SESSION_LIST_BYTES (SESSION_LIST_ENTRIES * SESSION_INFO_SIZE)
// The largest buffer kmalloc serves on the kernel the driver is built for;
// a larger counted list fails as its allocation would there.
#define SESSION_LIST_MAX_BYTES (4UL << 20)

// The gaps are left as they are. Caller holds session_list_lock.
static void fill_session_info(struct session_info *info, const struct cow_session *cs) {
    info->session_id = cs->session_id;
    info->snapshot_time = cs->snap_info->snapshot_time;
    info->block_size = cs->block_size;
    info->freeze_sec = cs->snap_info->freeze_sec;
    info->freeze_nsec = cs->snap_info->freeze_nsec;
    info->frozen_sec = cs->snap_info->frozen_sec;
    info->frozen_nsec = cs->snap_info->frozen_nsec;
    info->flags = cs->flags;
    info->error = atomic_read(&cs->error);
}

int ioctl_get_session_list(struct session_info *buffer, s32 count) {
    struct cow_session *cs;
    s32 filled = 0;

    down(&session_list_lock);
    list_for_each_entry(cs, &session_list_head, list) {
        if (filled >= count)
            break;
        fill_session_info(&buffer[filled++], cs);
    }
    up(&session_list_lock);
    return 0;
}

int handle_ioctlGetVKList(unsigned long arg) {
    struct session_info *list = (struct session_info *)kzalloc(SESSION_LIST_BYTES, GFP_KERNEL);
    int ret = 0;

    if (!list) {
        vsk_err("Could not allocate session list.");
        return -1;
    }
    // Entries after the last session go back as the caller sent them.
    if (copy_from_user(list, (const void __user *)arg, SESSION_LIST_BYTES)) {
        kfree(list);
        return -1;
    }
    ioctl_get_session_list(list, SESSION_LIST_ENTRIES);
    if (copy_to_user((void __user *)arg, list, SESSION_LIST_BYTES)) {
        vsk_err("Could not copy session list to user space.");
        ret = -1;
    }
    kfree(list);
    return ret;
}

int handle_ioctlGetVKList2(unsigned long arg) {
    struct session_list_request req;
    struct session_info *list;
    size_t bytes;
    int ret = 0;

    memset(&req, 0, sizeof(req));
    if (copy_from_user(&req, (const void __user *)arg, sizeof(req))) {
        vsk_err("Could not copy session list requset from user space.");
        return -1;
    }
    // A negative count makes the size impossible, and the allocation fails.
    bytes = (size_t)(long)req.count * SESSION_INFO_SIZE;
    list = nullptr;
    if (req.count >= 0 && bytes <= SESSION_LIST_MAX_BYTES)
        list = (struct session_info *)kzalloc(bytes, GFP_KERNEL);
    if (!list) {
        vsk_err("Could not allocate session list.");
        return -1;
    }
    ioctl_get_session_list(list, req.count);
    if (copy_to_user((void __user *)(uintptr_t)req.entries, list, bytes))
        ret = -1;
    kfree(list);
    return ret;
}
