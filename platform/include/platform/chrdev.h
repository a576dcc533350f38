/* SPDX-License-Identifier: GPL-2.0 */
// register_chrdev and unregister_chrdev over the build's __register_chrdev
// and __unregister_chrdev: the 256 minors 0..255 of major. Included by both
// builds' platform/fs.h.
#pragma once

static inline int register_chrdev(unsigned int major, const char *name,
                                  const struct file_operations *fops) {
    return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name) {
    __unregister_chrdev(major, 0, 256, name);
}
