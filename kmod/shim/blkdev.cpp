// SPDX-License-Identifier: GPL-2.0
// The holder operations that a device with a mounted file system shows
// through its bd_holder_ops view on 6.1 (platform/blkdev.h); newer kernels
// have their own.
#include "platform/blkdev.h"

#if !VSK_API_BLK_MODE

constinit const struct blk_holder_ops vsk_mounted_fs_holder_ops = {
    .mark_dead = nullptr,
    .sync = kg_holder_sync,
};
#endif
