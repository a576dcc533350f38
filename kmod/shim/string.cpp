// SPDX-License-Identifier: GPL-2.0
// The kernel string helpers that the model's string.h declares, over the kernel's.
#include "platform/string.h"

ssize_t strscpy(char *dst, const char *src, size_t size) {
    return kg_strscpy(dst, src, size);
}

char *kstrdup(const char *s, gfp_t gfp) {
    return kg_kstrdup(s, gfp);
}

char *kstrndup(const char *s, size_t max, gfp_t gfp) {
    return kg_kstrndup(s, max, gfp);
}

void *kmemdup(const void *src, size_t len, gfp_t gfp) {
    return kg_kmemdup(src, len, gfp);
}
