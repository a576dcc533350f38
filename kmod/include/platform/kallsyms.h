/* SPDX-License-Identifier: GPL-2.0 */
// Kernel symbol lookup, as "%ps" and "%pS" use it: the kernel's own.
#pragma once

#include "platform/types.h"

#define KSYM_NAME_LEN KC_KSYM_NAME_LEN
#define KSYM_SYMBOL_LEN KC_KSYM_SYMBOL_LEN

static inline int sprint_symbol_no_offset(char *buffer, unsigned long addr) {
    return kg_sprint_symbol_no_offset(buffer, addr);
}
static inline int sprint_symbol(char *buffer, unsigned long addr) {
    return kg_sprint_symbol(buffer, addr);
}
