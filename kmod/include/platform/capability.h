/* SPDX-License-Identifier: GPL-2.0 */
// Capabilities of the calling task: the kernel's capable(); the numbers are
// the model's header (checked against the kernel's in glue/safety.c).
#pragma once

#include "platform/types.h"

#define CAP_DAC_OVERRIDE 1
#define CAP_SYS_ADMIN 21

static inline bool capable(int cap) {
    return kg_capable(cap) != 0;
}
