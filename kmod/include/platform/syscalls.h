/* SPDX-License-Identifier: GPL-2.0 */
// System calls are user space's side of the model; kernel code has none.
#pragma once

#error "platform/syscalls.h is the model's user-space interface; the driver does not use it"
