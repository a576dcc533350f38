// SPDX-License-Identifier: GPL-2.0
// simfs's parts: the block file system (simfs.cpp) and its files (simfs_files.cpp).
#pragma once

#include "platform/model/simfs.h"

// The options the file system was mounted with.
const simfs_options &simfs_options_of(struct super_block *sb);
// Writes back every file and waits for a journal commit: 0 or the first
// write error. Nothing when no file was ever opened. May sleep.
int simfs_files_sync(struct super_block *sb);
// At unmount: syncs, stops the journal thread, frees the files. May sleep.
void simfs_files_release(struct super_block *sb);
