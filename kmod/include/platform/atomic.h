/* SPDX-License-Identifier: GPL-2.0 */
// Atomic counters and barriers: the model's header serves the module build
// unchanged. Its operations are compiler builtins on the counter word, which
// on x86-64 are the same locked instructions the kernel's own atomics use,
// and its records have the kernel's layout (checked against the kernel's in kmod/shim/layout_checks.cpp and
// kmod/glue/layout.c).
#pragma once

#include "platform/include/platform/atomic.h"
