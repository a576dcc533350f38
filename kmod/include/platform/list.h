/* SPDX-License-Identifier: GPL-2.0 */
// Intrusive lists: the model's header serves the module build unchanged; a
// list_head is two pointers in both.
#pragma once

#include "platform/include/platform/list.h"
