// SPDX-License-Identifier: GPL-2.0
// The small commands: version, session count, unload and the obsolete start.
#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/common/version.h"
#include "platform/uaccess.h"

int handle_ioctlStartVK(unsigned long) {
    vsk_err("The voskel or tkr-agent making this snapshot request is out of date. Please update "
            "to the latest version.");
    return -255;
}

int handle_ioctlGetVersion(unsigned long arg) {
    // Goes out as one block, so the initialisers must keep the field order of version_reply: 4, 6,
    // 610, 342.
    struct version_reply reply = {VSK_VERSION_MAJOR, VSK_VERSION_MINOR, VSK_VERSION_PATCH,
                                  VSK_VERSION_BUILD};

    if (copy_to_user((void __user *)arg, &reply, sizeof(reply))) {
        vsk_err("Could not copy version info to user space.");
        return -1;
    }
    return 0;
}

int handle_ioctlGetVKListCount(unsigned long arg) {
    struct list_head *pos;
    s32 count = 0;

    // Counts into a local and copies after the release, since copy_to_user may sleep on a page
    // fault and would keep the list locked meanwhile.
    down(&session_list_lock);
    list_for_each(pos, &session_list_head) count++;
    up(&session_list_lock);

    return copy_to_user((void __user *)arg, &count, sizeof(count)) ? -1 : 0;
}

// The caller must not hold workLock, which vsk_unload takes itself. Even when this returns -1,
// shutdown_requested stays set.
int handle_ioctlUnload(unsigned long) {
    return vsk_unload() == 0 ? 0 : -1;
}
