/* SPDX-License-Identifier: GPL-2.0 */
// Module parameters: the module build. The glue (glue/module.c) declares
// each with module_param; the driver defines the variable.
#pragma once

#include "platform/include/platform/moduleparam.h"
