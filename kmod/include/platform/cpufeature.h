/* SPDX-License-Identifier: GPL-2.0 */
// CPU features the kernel enabled at boot: the kernel's own test.
#pragma once

#include "platform/types.h"

#define X86_FEATURE_IBT 1

static inline bool cpu_feature_enabled(int feature) {
    return feature == X86_FEATURE_IBT && kg_cpu_ibt_enabled() != 0;
}
