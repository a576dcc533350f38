// Control register access, as the driver sees it (see kg_read_cr0 in
// kmod/include/kmod/kglue.h: the module never writes the real CR0).
#pragma once

#include "platform/types.h"

static inline unsigned long read_cr0(void) {
    return kg_read_cr0();
}
static inline void native_write_cr0(unsigned long val) {
    kg_write_cr0(val);
}
static inline void write_cr0(unsigned long val) {
    native_write_cr0(val);
}
