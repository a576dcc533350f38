/* SPDX-License-Identifier: GPL-2.0 */
// Red-black trees: the model's header (same node layout as the kernel's)
// with its functions defined in kmod/shim/rbtree.cpp over the kernel's.
#pragma once

#include "platform/include/platform/rbtree.h"
