// The holder operations that a device with a mounted file system shows
// through its bd_holder_ops view (platform/blkdev.h).
#include "platform/blkdev.h"

constinit const struct blk_holder_ops vsk_mounted_fs_holder_ops = {
    .mark_dead = nullptr,
    .sync = kg_holder_sync,
};
