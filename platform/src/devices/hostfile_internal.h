// SPDX-License-Identifier: GPL-2.0
// The host-file opener that the device-node namespace falls back to.
#pragma once

#include "platform/fs.h"

// Opens path as a host file with the default options: 0 and *out, or a negative errno.
int hostfile_path_open(const char *path, unsigned int flags, umode_t mode, struct file **out);
