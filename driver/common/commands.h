// SPDX-License-Identifier: GPL-2.0
// The command handlers of the control device; the command set and its records
// are the user ABI (driver/common/abi.h).
#pragma once

#include "driver/common/abi.h"

// A forward declaration is enough because only a pointer to it is used below.
struct file;
int cow_ioctl(void *inode, struct file *file, unsigned int cmd, unsigned long arg);

// The handlers receive arg but not the command, so each must know its own record's layout and
// cannot tell which command led to it.
int handle_ioctlStartVK(unsigned long arg);
int handle_ioctlGetVersion(unsigned long arg);
int handle_ioctlGetVKListCount(unsigned long arg);
int handle_ioctlUnload(unsigned long arg);
