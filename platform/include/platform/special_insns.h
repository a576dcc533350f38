/* SPDX-License-Identifier: GPL-2.0 */
// Control register access. The model keeps one CR0 for the machine; it starts
// with protected mode, paging and write protection on.
#pragma once

#include "platform/types.h"

unsigned long read_cr0(void);
void native_write_cr0(unsigned long val);
static inline void write_cr0(unsigned long val) {
    native_write_cr0(val);
}
