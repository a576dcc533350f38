// Command dispatch: the handler is chosen by the exact 32-bit command value.
#include "driver/control/commands.h"
#include "driver/control/log.h"
#include "driver/intercept/change_records.h"
#include "driver/session/cts.h"
#include "driver/store/io_thread.h"

int cow_ioctl(void *, struct file *, unsigned int cmd, unsigned long arg) {
    switch (cmd) {
    case IOCTL_START_VK:
        return handle_ioctlStartVK(arg);
    case IOCTL_GET_VERSION:
        return handle_ioctlGetVersion(arg);
    case IOCTL_GET_VK_LIST_COUNT:
        return handle_ioctlGetVKListCount(arg);
    case IOCTL_UNLOAD:
        return handle_ioctlUnload(arg);
    case IOCTL_RUN_IO_THREAD:
        return handel_RunIOThread(arg);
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
