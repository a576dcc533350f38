/* SPDX-License-Identifier: GPL-2.0 */
// The kernel log: the model's header (the same level prefixes and pr_*
// macros as the kernel's); printk and vprintk are defined in
// kmod/shim/printk.cpp over the kernel's vprintk.
#pragma once

#include "platform/include/platform/printk.h"
