/* SPDX-License-Identifier: GPL-2.0 */
// Control register access: the model's header; read_cr0 and native_write_cr0
// are defined in kmod/shim/cpu.cpp over the glue, which never writes the
// real CR0 (see kg_read_cr0 in kmod/include/kmod/kglue.h).
#pragma once

#include "platform/include/platform/special_insns.h"
