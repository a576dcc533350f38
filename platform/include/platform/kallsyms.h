/* SPDX-License-Identifier: GPL-2.0 */
// Kernel symbol lookup, as "%ps" and "%pS" use it.
#pragma once

#include "platform/types.h"

#define KSYM_NAME_LEN 512
#define KSYM_SYMBOL_LEN (KSYM_NAME_LEN + 64)

// Writes the name of the symbol containing addr, or "0x<hex>" when no symbol
// contains it, into buffer (KSYM_SYMBOL_LEN bytes). Returns the length.
int sprint_symbol_no_offset(char *buffer, unsigned long addr);
// Same, with "+0x<offset>/0x<size>" after the name.
int sprint_symbol(char *buffer, unsigned long addr);
