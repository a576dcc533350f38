/* SPDX-License-Identifier: GPL-2.0 */
// Model control: character device registrations.
#pragma once

#include "platform/types.h"

struct file_operations;

// Makes the next __register_chrdev fail with err (a negative errno).
void chrdev_fail_next_register(int err);
bool chrdev_is_registered(unsigned int major);
// The operations registered for dev, or nullptr.
const struct file_operations *chrdev_lookup(dev_t dev);
