// SPDX-License-Identifier: GPL-2.0
// The device sync routine: through the mounted file system when there is one.
#include "driver/intercept/saved_sb.h"

#include "platform/mutex.h"

// The holder writes its own dirty data; without one the device's dirty
// buffers are all there is. A holder's method is entered with
// bd_holder_lock held and releases it itself (the file system's takes a
// reference to its super block first), as the kernel's own callers expect.
void fsync_bdev(struct block_device *device) {
    mutex_lock(&device->bd_holder_lock);
    if (device->bd_holder_ops && device->bd_holder_ops->sync) {
        device->bd_holder_ops->sync(device);
        return;
    }
    mutex_unlock(&device->bd_holder_lock);
    sync_blockdev(device);
}
