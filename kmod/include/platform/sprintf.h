/* SPDX-License-Identifier: GPL-2.0 */
// Kernel string formatting: the model's header; its functions are defined in
// kmod/shim/printk.cpp over the kernel's vsnprintf family, "%ps" and the
// other pointer extensions included.
#pragma once

#include "platform/include/platform/sprintf.h"
