/* SPDX-License-Identifier: GPL-2.0 */
// Which form of each kernel interface the kernel being built for has, by
// release. The C glue includes this with VSK_KERNEL_VERSION set from
// LINUX_VERSION_CODE, the C++ side with the generated layout's
// KC_LINUX_VERSION_CODE, so both sides pick the same form.
//
// 6.1 and 6.12 are built and tested; the releases between are where each
// change landed upstream, not tried here.
#pragma once

#ifndef VSK_KERNEL_VERSION
#error "set VSK_KERNEL_VERSION before including kmod/kernel_api.h"
#endif

#define VSK_KV(a, b, c) (((a) << 16) + ((b) << 8) + (c))

// Opens take blk_mode_t (BLK_OPEN_*): a holder, not FMODE_EXCL, makes an
// open exclusive, holders have operations (bd_holder_ops under
// bd_holder_lock), and a disk's open/release/ioctl methods take the new
// signatures.
#define VSK_API_BLK_MODE (VSK_KERNEL_VERSION >= VSK_KV(6, 5, 0))
// bd_super is gone: a mounted file system is the device's holder, with
// fs_holder_ops, whose methods release bd_holder_lock themselves;
// freeze_super and thaw_super name who freezes.
#define VSK_API_FS_HOLDER (VSK_KERNEL_VERSION >= VSK_KV(6, 6, 0))
// freeze_bdev/thaw_bdev are bdev_freeze/bdev_thaw; fsync_bdev is gone.
#define VSK_API_BDEV_FREEZE (VSK_KERNEL_VERSION >= VSK_KV(6, 8, 0))
// Opens return a struct file (bdev_file_open_by_dev, closed by fput);
// blk_alloc_disk takes the queue limits and returns an ERR_PTR;
// queue_limits_start_update/commit_update change limits.
#define VSK_API_BDEV_FILE (VSK_KERNEL_VERSION >= VSK_KV(6, 9, 0))
// bd_partno, bd_read_only and bd_has_submit_bio are bits of __bd_flags.
#define VSK_API_BD_FLAGS (VSK_KERNEL_VERSION >= VSK_KV(6, 10, 0))
// The blk_queue_* limit setters are gone; only the update API is left.
#define VSK_API_LIMITS_UPDATE_ONLY (VSK_KERNEL_VERSION >= VSK_KV(6, 11, 0))
