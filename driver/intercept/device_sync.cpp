// The device sync routine: through the mounted file system when there is one.
#include "driver/intercept/saved_sb.h"

#include "platform/mutex.h"

void fsync_bdev(struct block_device *device) {
    mutex_lock(&device->bd_holder_lock);
    // The holder writes its own dirty data; without one the device's dirty
    // buffers are all there is.
    if (device->bd_holder_ops && device->bd_holder_ops->sync)
        device->bd_holder_ops->sync(device);
    else
        sync_blockdev(device);
    mutex_unlock(&device->bd_holder_lock);
}
