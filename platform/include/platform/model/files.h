/* SPDX-License-Identifier: GPL-2.0 */
// Model control: making files for other parts of the model (block-device
// nodes, host files) and installing them in the calling process.
#pragma once

#include "platform/fs.h"

// A new file with one reference; f_mode follows the O_ access mode in flags.
// Takes no module reference and calls no open: the caller does what applies.
struct file *alloc_file(struct inode *inode, const struct file_operations *fops,
                        unsigned int flags);
// Frees a file whose open failed, without calling release.
void free_file_unopened(struct file *file);
// Installs file in the calling process (taking over its reference): the fd, or -EMFILE.
int install_file(struct file *file);
