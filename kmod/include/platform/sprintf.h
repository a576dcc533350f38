// Kernel string formatting: the kernel's vsnprintf family, "%ps" and the
// other pointer extensions included.
#pragma once

#include "platform/types.h"

#define __printf(a, b) __attribute__((format(printf, a, b)))

static inline int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    return kg_vscnprintf(buf, size, fmt, args);
}
static inline __printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = kg_vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}
static inline int kernel_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    return kg_vsnprintf(buf, size, fmt, args);
}
static inline __printf(3, 4) int kernel_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = kg_vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}
static inline char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) {
    return kg_kvasprintf(gfp, fmt, args);
}
static inline __printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *p = kg_kvasprintf(gfp, fmt, args);
    va_end(args);
    return p;
}
