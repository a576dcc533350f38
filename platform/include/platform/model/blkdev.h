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

// Adds partition partno (1 .. disk->minors - 1) covering [start, start + nr_sectors)
// of the disk. Its bd_has_submit_bio is copied from the whole disk when the
// disk is added (or now, when it already was); its number is
// MKDEV(major, first_minor + partno). nullptr when partno is taken or out of range.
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
