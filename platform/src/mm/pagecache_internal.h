// SPDX-License-Identifier: GPL-2.0
// The page cache for the model's file providers (simfs files, block-device
// nodes): one address_space per file or device, cached pages with dirty and
// writeback state, readahead, writeback by the caller or the disk's flusher.
#pragma once

#include "platform/blkdev.h"
#include "platform/fs.h"

struct pc_ops {
    // The sector (of the cache's device) that holds page index; alloc: give
    // it blocks now (writeback). False: none (a hole reads as zeros; at
    // writeback a failed allocation). May sleep.
    bool (*map)(struct address_space *m, u64 index, bool alloc, sector_t *sector);
    // Around each writeback pass over the cache, in the writing task (a
    // journal handle for block allocation, say). Either may be nullptr.
    void (*writeback_begin)(struct address_space *m);
    void (*writeback_end)(struct address_space *m);
};

// A cache of host's data on bdev. May sleep (the disk's flusher may start).
struct address_space *pc_create(struct inode *host, struct block_device *bdev,
                                const struct pc_ops *ops, void *priv);
void *pc_private(struct address_space *m);
// Drops every page (dirty ones are lost: write back first) and the cache.
// May sleep (waits for writeback; the disk's last cache stops the flusher).
void pc_destroy(struct address_space *m);

// Buffered IO at pos of an object of size bytes; buf is a user address when
// user. Reads stop at size; a write may pass it (the caller grows the file).
// Bytes moved, or a negative errno when none. May sleep.
ssize_t pc_read(struct address_space *m, loff_t pos, char *buf, size_t len, loff_t size, bool user);
ssize_t pc_write(struct address_space *m, loff_t pos, const char *buf, size_t len, loff_t size,
                 bool user);
// Writes back every dirty page from the calling task and, with wait, waits
// for all writeback of the cache: the write error seen since the last call
// (cleared), else 0. May sleep.
int pc_writeback(struct address_space *m, bool wait);
// Writes back the dirty pages that have sectors already, without the
// cache's writeback hooks, and waits for all writeback of the cache (a
// journal commit's ordered data). May sleep.
void pc_write_mapped(struct address_space *m);
// Drops every page after waiting for writeback, as kill_bdev does. May sleep.
void pc_truncate(struct address_space *m);
long pc_dirty_pages(struct address_space *m);
