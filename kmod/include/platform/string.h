// Kernel string helpers beyond the C ones (declared in platform/types.h).
#pragma once

#include "platform/types.h"

static inline ssize_t strscpy(char *dst, const char *src, size_t size) {
    return kg_strscpy(dst, src, size);
}
static inline char *kstrdup(const char *s, gfp_t gfp) {
    return kg_kstrdup(s, gfp);
}
static inline char *kstrndup(const char *s, size_t max, gfp_t gfp) {
    return kg_kstrndup(s, max, gfp);
}
static inline void *kmemdup(const void *src, size_t len, gfp_t gfp) {
    return kg_kmemdup(src, len, gfp);
}
