// SPDX-License-Identifier: GPL-2.0
// The write gate of a super block, for the file systems of the model.
#pragma once

#include "platform/fs.h"

// Gives sb its write gate (open). Call before the super block is visible. May sleep.
void sb_writers_init(struct super_block *sb);
void sb_writers_destroy(struct super_block *sb);
// Writers blocked at the closed gate, and writers inside it. Do not sleep.
long sb_writers_waiting(struct super_block *sb);
long sb_writers_active(struct super_block *sb);
int sb_freeze_level(struct super_block *sb); // SB_UNFROZEN ... SB_FREEZE_COMPLETE
// Reports a write, write_iter or fallocate (method) of a regular file on a
// model file system whose caller holds no freeze protection. Does not sleep.
void file_check_write_protection(struct file *file, const char *method);
