/* SPDX-License-Identifier: GPL-2.0 */
// Kernel-style string formatting.
//
// Besides every printf conversion these understand the kernel's pointer
// extensions: "%ps" (name of the symbol containing the address, or 0x<hex>
// when none does), "%pS"/"%pB" (the same with +offset/size), "%px" (the
// address in hex) and plain "%p".
//
// The host C library owns the names snprintf/vsnprintf/sprintf, and replacing
// them would change formatting for the whole process, so the kernel-semantics
// variant is called kernel_snprintf. Code that wants "%ps" in a buffer uses
// scnprintf, which exists under that name in the kernel too.
#pragma once

#include "platform/types.h"

#define __printf(a, b) __attribute__((format(printf, a, b)))

// Returns the number of characters written to buf, not counting the NUL;
// 0 when size is 0.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);

// snprintf semantics: returns the length the whole text would have.
int kernel_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int kernel_snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);

// Formats into a new kmalloc allocation; NULL when it fails. Free with kfree.
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
