/* SPDX-License-Identifier: GPL-2.0 */
// Copies between kernel memory and the calling process's user memory: the
// kernel's own (fault-safe) copies.
#pragma once

#include "platform/types.h"

// The highest user address plus one; chosen at boot (4- or 5-level paging).
#define TASK_SIZE_MAX kg_task_size_max()

static inline bool access_ok(const void __user *addr, unsigned long size) {
    return kg_access_ok(addr, size) != 0;
}
static inline unsigned long copy_to_user(void __user *to, const void *from, unsigned long n) {
    return kg_copy_to_user(to, from, n);
}
static inline unsigned long copy_from_user(void *to, const void __user *from, unsigned long n) {
    return kg_copy_from_user(to, from, n);
}
static inline unsigned long clear_user(void __user *to, unsigned long n) {
    return kg_clear_user(to, n);
}
static inline long strncpy_from_user(char *dst, const char __user *src, long count) {
    return kg_strncpy_from_user(dst, src, count);
}
static inline long copy_from_kernel_nofault(void *dst, const void *src, size_t size) {
    return kg_copy_from_kernel_nofault(dst, src, size);
}

#include "platform/include/platform/uaccess_helpers.h"
