/* SPDX-License-Identifier: GPL-2.0 */
// Copies between kernel memory and the calling process's user memory. Each
// copy may sleep (it may fault pages in). Unmapped user memory, and read-only
// memory for writes, is detected without harm to the host process.
#pragma once

#include "platform/types.h"

// The highest user address plus one.
#define TASK_SIZE_MAX 0x00007ffffffff000UL

// False when the range wraps or reaches beyond user space. NULL passes, as in
// the kernel; the copy itself then fails.
static inline bool access_ok(const void __user *addr, unsigned long size) {
    unsigned long a = (unsigned long)addr;
    return a <= TASK_SIZE_MAX && size <= TASK_SIZE_MAX - a;
}

// Return the number of bytes NOT copied; 0 on success. The copied part is
// always the accessible prefix. copy_from_user zeroes the rest of `to`.
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
// Zeroes user memory; returns the number of bytes not cleared.
unsigned long clear_user(void __user *to, unsigned long n);
// Copies a NUL-terminated string of at most count bytes. Returns its length
// (count when no NUL came within count bytes), or -EFAULT.
long strncpy_from_user(char *dst, const char __user *src, long count);
// Reads kernel memory that may not be mapped: 0, or -EFAULT. The model's
// kernel text is its symbol table's (model/kallsyms.h); other addresses give
// -EFAULT. Does not sleep.
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);

#include "platform/uaccess_helpers.h"
