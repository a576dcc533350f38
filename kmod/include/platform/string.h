/* SPDX-License-Identifier: GPL-2.0 */
// Kernel string helpers: the model's header; its functions are defined in
// kmod/shim/string.cpp over the kernel's.
#pragma once

#include "platform/include/platform/string.h"
