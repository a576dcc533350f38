// Bio submission: partition remapping, dispatch to a disk's submit routine or
// to the multi-queue path, the per-task list of nested submissions, and
// submit_bio_wait.
#include <mutex>

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/completion.h"
#include "platform/context.h"
#include "platform/sched.h"
#include "platform/uio.h"
#include "platform/model/bugs.h"
#include "platform/model/kallsyms.h"
#include "block/blk_internal.h"

namespace {

// The symbols the kernel would name for "%ps", and the node opener. Run from a
// static initialiser (the symbol table is constructed on first use) and again,
// harmlessly, from the first disk allocation.
void blk_register_platform(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        kallsyms_add_function("blk_mq_submit_bio", &blk_mq_submit_bio);
        kallsyms_add_function("__get_task_ioprio", &__get_task_ioprio);
        kallsyms_add_function("submit_bio_noacct", &submit_bio_noacct);
        blkdev_files_init();
    });
}

[[maybe_unused]] const int blk_registered = (blk_register_platform(), 0);

// True when the bio runs past the end of its device; a device of size 0 is not
// checked. Does not sleep.
bool bio_beyond_eod(struct bio *bio) {
    sector_t max = bdev_nr_sectors(bio->bi_bdev);
    sector_t nr = bio_sectors(bio);
    return nr && max && (nr > max || bio->bi_iter.bi_sector > max - nr);
}

// Adds the partition start once; false when the bio does not fit its device.
bool bio_remap(struct bio *bio) {
    if (bio_flagged(bio, BIO_REMAPPED))
        return true;
    if (bio_beyond_eod(bio))
        return false;
    struct block_device *bdev = bio->bi_bdev;
    if (!bdev->bd_partno)
        return true;
    if (bio_sectors(bio))
        bio->bi_iter.bi_sector += bdev->bd_start_sect;
    bio_set_flag(bio, BIO_REMAPPED);
    return true;
}

// Hands one bio to its device's routine, inside the queue's usage count.
void submit_one(struct bio *bio) {
    struct block_device *bdev = bio->bi_bdev;
    if (!bdev->bd_has_submit_bio) {
        blk_mq_submit_bio(bio);
        return;
    }
    struct gendisk *disk = bdev->bd_disk;
    struct request_queue *q = bdev->bd_queue; // the bio may be gone after the call
    if (!disk->fops->submit_bio) {
        platform_report_bug("submit_bio: %s marked bio-based but has no submit_bio",
                            disk->disk_name);
        bio_io_error(bio);
        return;
    }
    if (!blk_queue_enter(q)) {
        bio_io_error(bio);
        return;
    }
    disk->fops->submit_bio(bio);
    blk_queue_exit(q);
}

// Runs the submit routines of bio and of everything they submit, one at a
// time: a routine's own submissions wait on current->bio_list[0] and go next,
// in order, before the ones that were pending before it ran (bio_list[1]).
void submit_loop(struct bio *bio) {
    struct bio_list lists[2];
    bio_list_init(&lists[0]);
    bio_list_init(&lists[1]);
    current->bio_list = lists;
    do {
        lists[1] = lists[0];
        bio_list_init(&lists[0]);
        submit_one(bio);
        bio_list_merge(&lists[0], &lists[1]);
    } while ((bio = bio_list_pop(&lists[0])));
    current->bio_list = nullptr;
}

void submit_bio_wait_endio(struct bio *bio) {
    complete((struct completion *)bio->bi_private);
}

} // namespace

bool blk_queue_enter(struct request_queue *q) {
    blk_queue_model *m = q->q_model;
    m->usage.fetch_add(1);
    if (!m->dying.load())
        return true;
    blk_queue_exit(q);
    return false;
}

void blk_queue_exit(struct request_queue *q) {
    blk_queue_model *m = q->q_model;
    if (m->usage.fetch_sub(1) != 1 || !m->dying.load())
        return;
    std::lock_guard<std::mutex> g(m->drain_lock);
    m->drained.notify_all();
}

long blk_model_queue_usage(struct request_queue *q) {
    return q->q_model->usage.load();
}

void submit_bio_noacct(struct bio *bio) {
    might_sleep();
    if (!bio->bi_bdev) {
        platform_report_bug("submit_bio_noacct: bio %p has no device", (void *)bio);
        return;
    }
    if (!bio_remap(bio)) {
        bio_io_error(bio);
        return;
    }
    if (current->bio_list) {
        bio_list_add(&current->bio_list[0], bio);
        return;
    }
    submit_loop(bio);
}

void submit_bio(struct bio *bio) {
    if (!bio->bi_ioprio)
        bio->bi_ioprio = (unsigned short)__get_task_ioprio(current);
    submit_bio_noacct(bio);
}

int submit_bio_wait(struct bio *bio) {
    might_sleep();
    DECLARE_COMPLETION_ONSTACK(done);
    bio->bi_private = &done;
    bio->bi_end_io = submit_bio_wait_endio;
    bio->bi_opf |= REQ_SYNC;
    submit_bio(bio);
    wait_for_completion_io(&done);
    return blk_status_to_errno(bio->bi_status);
}

void blk_mq_submit_bio(struct bio *bio) {
    struct request_queue *q = bio->bi_bdev->bd_queue;
    if (!bio_remap(bio)) {
        bio_io_error(bio);
        return;
    }
    if (!blk_queue_enter(q)) {
        bio_io_error(bio);
        return;
    }
    blk_mq_queue_bio_t handler = q->q_model->queue_bio;
    if (handler)
        handler(q, bio);
    else
        bio_io_error(bio);
    blk_queue_exit(q);
}

int __get_task_ioprio(struct task_struct *p) {
    if (!p)
        p = current;
    return p->ioprio ? p->ioprio : IOPRIO_DEFAULT;
}

void blk_platform_init(void) {
    blk_register_platform();
}
