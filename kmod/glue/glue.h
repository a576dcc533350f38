/* SPDX-License-Identifier: GPL-2.0 */
// Common includes of the C glue: the kernel's headers, then the shared
// declarations, which the kernel's types make concrete.
#pragma once

#include <linux/stdarg.h>
#include <linux/types.h>
#include <linux/version.h>

#define VSK_KERNEL_VERSION LINUX_VERSION_CODE
#include "kmod/kernel_api.h"

#include "kmod/kglue.h"
