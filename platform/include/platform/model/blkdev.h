/* SPDX-License-Identifier: GPL-2.0 */
// Model control: partitions, the multi-queue hand-off of a disk's queue, and
// queries that the kernel keeps to itself (group reference counts, submit calls
// under way).
#pragma once

#include "platform/blkdev.h"

// The request routine of a multi-queue disk: blk_mq_submit_bio hands it each
// bio of the disk's queue, already remapped to the whole disk. It completes the
// bio (with bio_endio) when it likes, in any context.
typedef void (*blk_mq_queue_bio_t)(struct request_queue *q, struct bio *bio);
void blk_mq_model_set_handler(struct request_queue *q, blk_mq_queue_bio_t fn);

// Adds partition partno (1 .. 255) covering [start, start + nr_sectors) of
// the disk, under the disk's open_mutex. Its bd_has_submit_bio is copied from
// the whole disk when the disk is added (or now, when it already was); its
// number is MKDEV(major, first_minor + partno) below disk->minors, an
// extended one (major 259) from there on. nullptr when partno is taken or out
// of range.
struct block_device *blk_model_add_partition(struct gendisk *disk, int partno, sector_t start,
                                             sector_t nr_sectors);
// The partition partno of disk (0: the whole disk), or nullptr.
struct block_device *blk_model_partition(struct gendisk *disk, int partno);

// The added device of that number, without opening it; nullptr when none.
struct block_device *blk_model_lookup(dev_t dev);

// References held on a group (the queue's own one included).
int blkg_model_refcount(const struct blkcg_gq *blkg);

// Submit calls and multi-queue hand-offs of the disk's queue under way now.
long blk_model_queue_usage(struct request_queue *q);

// How the submit path chooses between a disk's fops->submit_bio and the
// multi-queue path, read before the queue is entered: by the device's
// bd_has_submit_bio mark (6.6 and later, the default), or by whether the
// disk's table has a submit_bio (6.1). Either way the table's submit_bio is
// loaded again, inside the queue's usage count, and called.
enum blk_model_dispatch { BLK_DISPATCH_BY_MARK, BLK_DISPATCH_BY_TABLE };
void blk_model_set_dispatch(enum blk_model_dispatch how);

// Called by the submit path between its choice and its queue entry, with the
// bio (nullptr: none, the default): a test parks a submitter there.
typedef void (*blk_model_submit_hook_t)(struct bio *bio);
void blk_model_set_submit_hook(blk_model_submit_hook_t hook);
