// SPDX-License-Identifier: GPL-2.0
// The control register access that the model's special_insns.h declares.
#include "platform/special_insns.h"

unsigned long read_cr0(void) {
    return kg_read_cr0();
}

void native_write_cr0(unsigned long val) {
    kg_write_cr0(val);
}
