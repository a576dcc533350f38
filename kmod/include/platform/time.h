/* SPDX-License-Identifier: GPL-2.0 */
// Time: the model's header, whose HZ and conversions are this kernel's
// (checked in kmod/shim/time.cpp, which defines its functions over the
// kernel's jiffies, clocks and sleeps).
#pragma once

#include "platform/include/platform/time.h"
