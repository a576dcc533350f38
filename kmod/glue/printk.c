// SPDX-License-Identifier: GPL-2.0
// The kernel log and string formatting.
#include <linux/kallsyms.h>
#include <linux/printk.h>
#include <linux/ratelimit.h>
#include <linux/slab.h>
#include <linux/sprintf.h>

#include "glue.h"

int kg_ratelimit(struct ratelimit_state *rs, const char *func) {
    return ___ratelimit(rs, func);
}

// Passes va_list formatting and symbol lookups on to the kernel, into the log, a caller's buffer
// or a new allocation.
int kg_vprintk(const char *fmt, va_list args) {
    return vprintk(fmt, args);
}

// Counts the characters stored: "abcdef" with size 4 gives 3, where kg_vsnprintf gives 6.
int kg_vscnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    return vscnprintf(buf, size, fmt, args);
}

int kg_vsnprintf(char *buf, size_t size, const char *fmt, va_list args) {
    return vsnprintf(buf, size, fmt, args);
}

// The caller frees the string with kg_kfree.
char *kg_kvasprintf(unsigned int gfp, const char *fmt, va_list args) {
    return kvasprintf(gfp, fmt, args);
}

// The buffer must hold KSYM_SYMBOL_LEN bytes.
int kg_sprint_symbol(char *buffer, unsigned long addr) {
    return sprint_symbol(buffer, addr);
}

int kg_sprint_symbol_no_offset(char *buffer, unsigned long addr) {
    return sprint_symbol_no_offset(buffer, addr);
}
