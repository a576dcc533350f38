/* SPDX-License-Identifier: GPL-2.0 */
// Model control: the device-node namespace ("/dev/..."). Opening a node goes
// to the opener registered for its type (S_IFCHR, S_IFBLK), so other parts of
// the model can add their kinds of nodes; paths that are no node go to the
// fallback opener, if one is set (host files, say).
#pragma once

#include "platform/fs.h"

// Opens the device of inode for the calling task: 0 and *out, or a negative errno.
typedef int (*devnode_open_t)(struct inode *inode, unsigned int flags, struct file **out);
typedef int (*path_open_t)(const char *path, unsigned int flags, umode_t mode, struct file **out);

void devnode_set_opener(umode_t type, devnode_open_t open);
void devnode_set_fallback(path_open_t open);

// Creates a node; -EEXIST when the path is taken.
int mknod_node(const char *path, umode_t type, dev_t dev);
static inline int mknod_chr(const char *path, dev_t dev) {
    return mknod_node(path, S_IFCHR, dev);
}
static inline int mknod_blk(const char *path, dev_t dev) {
    return mknod_node(path, S_IFBLK, dev);
}
int unlink_node(const char *path); // -ENOENT when there is none
void devnodes_clear(void);
