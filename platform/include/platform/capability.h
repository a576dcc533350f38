/* SPDX-License-Identifier: GPL-2.0 */
// Capabilities of the calling task.
#pragma once

#include "platform/types.h"

#define CAP_DAC_OVERRIDE 1
#define CAP_SYS_ADMIN 21

// True when the calling task has cap in its effective set. Does not sleep in
// the model (the kernel's may audit).
bool capable(int cap);
