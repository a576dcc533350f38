// SPDX-License-Identifier: GPL-2.0
// Command dispatch: the handler is chosen by the exact 32-bit command value.
// Every command administers block devices of the whole machine (sessions on
// any disk, the kernel functions the interception calls, unload), so each
// needs CAP_SYS_ADMIN, as the kernel's own block-administration ioctls do;
// an open descriptor alone, even a read-only one, grants nothing.
#include "driver/common/commands.h"
#include "driver/control/kernel_functions.h"
#include "driver/common/log.h"
#include "driver/control/query_commands.h"
#include "driver/control/session_commands.h"
#include "driver/intercept/change_records.h"
#include "driver/session/cts.h"
#include "driver/store/io_thread.h"
#include "driver/store/store_map.h"
#include "platform/capability.h"
#include "platform/sched.h"

int cow_ioctl(void *, struct file *, unsigned int cmd, unsigned long arg) {
    if (!capable(CAP_SYS_ADMIN)) {
        vsk_err_ratelimited("command 0x%x refused: %s (%d) lacks CAP_SYS_ADMIN", cmd, current->comm,
                            current->pid);
        return -EPERM;
    }
    switch (cmd) {
    case IOCTL_START_VK:
        return handle_ioctlStartVK(arg);
    case IOCTL_STOP_VK:
        return handle_ioctlStopVK(arg);
    case IOCTL_GET_VK_LIST:
        return handle_ioctlGetVKList(arg);
    case IOCTL_GET_VK_DEV:
        return handle_ioctlGetVKDev(arg);
    case IOCTL_GET_DEV_PATH:
        return handle_ioctlGetDevPath(arg);
    case IOCTL_GET_BACKING_FILE:
        return handle_ioctlGetBackingFile(arg);
    case IOCTL_GET_SESSION_ERROR:
        return handle_ioctlGetSessionError(arg);
    case IOCTL_LIST_LOKCS:
        return handle_ioctlListLokcs(arg);
    case IOCTL_GET_VERSION:
        return handle_ioctlGetVersion(arg);
    case IOCTL_GET_VK_LIST2:
        return handle_ioctlGetVKList2(arg);
    case IOCTL_GET_VK_LIST_COUNT:
        return handle_ioctlGetVKListCount(arg);
    case IOCTL_UNLOAD:
        return handle_ioctlUnload(arg);
    case IOCTL_SET_COW_FILE:
        return handle_SetCowFile(arg);
    case IOCTL_START_VK2:
        return handle_ioctlStartVK2(arg);
    case IOCTL_RUN_IO_THREAD:
        return handel_RunIOThread(arg);
    case IOCTL_THREAD_WAIT_TIMEOUT:
        return handle_ioctlThreadWaitTimeout(arg);
    case IOCTL_NO_THREAD_SHUTDOWN:
        return handle_ioctlNoThreadShutdown(arg);
    case IOCTL_SET_DEFAULT_REQUEST_FN_ABS:
        return handle_ioctlSetDefaultRequestFnAbs(arg);
    case IOCTL_SET_GET_TASK_IOPRIO_FN:
        return handle_ioctlSetGetTaskIoprioFn(arg);
    case IOCTL_SET_STORE_EXTENTS:
        return handle_ioctlSetStoreExtents(arg);
    case IOCTL_GET_CHANGED_RECORDS:
        return handle_ioctlGetChangedRecords(arg);
    case IOCTL_UNBLOCK_CHANGE_RECORDS:
        return handle_ioctlUnblockChangeRecords(arg);
    case IOCTL_ERROR_CTS:
        return handle_ioctlErrorCTS(arg);
    case IOCTL_GET_CHANGED_RECORDS_V2:
        return handle_ioctlGetChangedRecordsV2(arg);
    default:
        vsk_err("ioctl command not found.");
        return -1;
    }
}
