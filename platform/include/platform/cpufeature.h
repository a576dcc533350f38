/* SPDX-License-Identifier: GPL-2.0 */
// CPU features the kernel enables at boot.
#pragma once

#include "platform/types.h"

// Indirect-branch tracking (CET IBT): an indirect call or jump must land on
// an ENDBR64 instruction, or the CPU raises a control-protection fault (#CP).
#define X86_FEATURE_IBT 1

// True when the running kernel has enabled feature. Does not sleep.
bool cpu_feature_enabled(int feature);
