/* SPDX-License-Identifier: GPL-2.0 */
// Model control: the page cache shared by the files of simfs and the
// block-device nodes. Buffered writes dirty cached pages; flusher kernel
// threads, one per disk ("flush-MAJ:MIN"), write dirty pages back with bios
// through the disk's submit path, periodically (pages older than the expiry),
// when the dirty pages pass the background limit, and when asked (a sync).
// A writer that takes the dirty pages (dirty and under writeback) past the
// dirty limit is throttled as balance_dirty_pages throttles it: it wakes the
// flusher and sleeps in pauses until the count is below the limit again. A
// task with PF_LOCAL_THROTTLE counts only the pages of its own disk.
#pragma once

#include "platform/blkdev.h"

struct pagecache_limits {
    long dirty_pages = 2048;           // writers are throttled above this many
    long background_pages = 1024;      // the flusher writes everything above this many
    long writeback_interval_ms = 5000; // periodic flusher wake-up, model time; 0: none
    long dirty_expire_ms = 30000;      // a periodic pass writes pages dirty this long
};

struct pagecache_stats {
    long dirty;          // pages dirty now
    long writeback;      // pages under writeback now
    long throttled;      // pauses writers slept in balance_dirty_pages
    long flusher_passes; // passes of the flusher threads over their disk's caches
    long pages_written;  // pages written back (any thread)
    long pages_read;     // pages read into a cache (readahead included)
};

// nullptr: the defaults again. Applies to the next decisions of every cache.
void pagecache_set_limits(const struct pagecache_limits *limits);
struct pagecache_stats pagecache_get_stats(void);
// Wakes the flusher of bdev's disk to write back everything dirty of it, as
// sync(2) and a writer past the background limit do; returns at once.
void pagecache_wakeup_flusher(struct block_device *bdev);
// True when t is one of the flusher threads.
bool pagecache_is_flusher(struct task_struct *t);
