// SPDX-License-Identifier: GPL-2.0
// Kernel string helpers.
#include <cstring>

#include "platform/slab.h"
#include "platform/string.h"

// Copies strings within a bound and duplicates strings or raw memory into kmalloc blocks, which
// belong to the caller and are null when allocation fails.
ssize_t strscpy(char *dst, const char *src, size_t size) {
    if (size == 0)
        return -E2BIG;
    size_t len = strnlen(src, size);
    // No terminator within size bytes: "abcd" with size 4 stores "abc" and returns -E2BIG.
    if (len == size) {
        memcpy(dst, src, size - 1);
        dst[size - 1] = '\0';
        return -E2BIG;
    }
    memcpy(dst, src, len + 1);
    return (ssize_t)len;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp) {
    if (!s)
        return nullptr;
    size_t len = strnlen(s, max);
    char *p = (char *)kmalloc(len + 1, gfp);
    if (!p)
        return nullptr;
    memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

char *kstrdup(const char *s, gfp_t gfp) {
    return s ? kstrndup(s, strlen(s), gfp) : nullptr;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp) {
    void *p = kmalloc(len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}
