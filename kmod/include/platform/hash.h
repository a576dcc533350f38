/* SPDX-License-Identifier: GPL-2.0 */
// Multiplicative hashing: the model's header serves the module build unchanged.
#pragma once

#include "platform/include/platform/hash.h"
