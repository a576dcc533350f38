// SPDX-License-Identifier: GPL-2.0
// Model-private state of request queues and disks, shared by the block layer's
// source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/blkdev.h"
#include "platform/model/blkdev.h"
#include "kernel/percpu_internal.h"

struct blk_queue_model {
    // Submit calls and multi-queue hand-offs under way; del_gendisk waits for 0.
    percpu_count usage;
    std::atomic<bool> unhashed{false}; // set by del_gendisk first: new opens fail
    std::atomic<bool> dying{false};    // set by del_gendisk: new submissions fail
    std::atomic<int> frozen{0};        // blk_mq_freeze_queue depth: new submissions wait
    std::mutex drain_lock;             // with drained: the waits for usage 0 and for a thaw
    std::condition_variable drained;
    blk_mq_queue_bio_t queue_bio = nullptr; // the multi-queue driver's request routine
    bool write_cache = false;               // flushes reach the disk
    struct bio_set split_set {};            // the fronts that bio_split_to_limits cuts
    std::atomic<long> refs{1};              // put_disk's reference plus one per open
    std::vector<struct block_device *>
        parts;          // partitions, by creation; guarded by the registry lock
    bool added = false; // device_add_disk done; guarded by the registry lock
};

// Enters the disk's queue for a submission: the token to leave it with, or
// -1 when the disk is being deleted (the caller fails the bio). Waits while
// the queue is frozen.
int queue_enter(struct request_queue *q);
void queue_exit(struct request_queue *q, int token);

// Registers the block-device node opener with the device namespace.
void blkdev_files_init(void);
// Writes back the page cache of bdev's node files and waits: 0, or the
// write error. Nothing when no node file of it is open. May sleep.
int blkdev_cache_sync(struct block_device *bdev);
