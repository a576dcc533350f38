/* SPDX-License-Identifier: GPL-2.0 */
// Kernel string helpers beyond <cstring>.
#pragma once

#include "platform/types.h"

// Copies src into dst of size bytes, always NUL-terminated when size > 0.
// Returns the length copied, or -E2BIG when src did not fit (dst then holds
// the truncated text).
ssize_t strscpy(char *dst, const char *src, size_t size);

// Copies into new kmalloc allocations; NULL when the allocation fails (or s is NULL).
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
