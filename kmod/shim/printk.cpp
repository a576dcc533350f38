// SPDX-License-Identifier: GPL-2.0
// printk and the formatting functions that the model's printk.h and
// sprintf.h declare, over the kernel's.
#include "platform/printk.h"
#include "platform/sprintf.h"

// Forwards formatting and logging to the kernel's va_list functions. A variadic function cannot
// pass its arguments straight on, so those here gather them into a va_list, call the same kg_
// function as their va_list sibling, and keep the result until va_end has run.
int vprintk(const char *fmt, va_list args) {
    return kg_vprintk(fmt, args);
}

int printk(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = kg_vprintk(fmt, args);
    va_end(args);
    return n;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    return kg_vscnprintf(buf, size, fmt, args);
}

int scnprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = kg_vscnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

int kernel_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    return kg_vsnprintf(buf, size, fmt, args);
}

// Returns the length the full text needs, while scnprintf returns what was stored: "hello" with
// size 4 gives 5 here and 3 there.
int kernel_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int n = kg_vsnprintf(buf, size, fmt, args);
    va_end(args);
    return n;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) {
    return kg_kvasprintf(gfp, fmt, args);
}

char *kasprintf(gfp_t gfp, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char *p = kg_kvasprintf(gfp, fmt, args);
    va_end(args);
    return p;
}
