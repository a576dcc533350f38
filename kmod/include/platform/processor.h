/* SPDX-License-Identifier: GPL-2.0 */
// x86 control register bits: the model's header (architectural values).
#pragma once

#include "platform/include/platform/processor.h"

static_assert(X86_CR0_WP == KC_X86_CR0_WP);
