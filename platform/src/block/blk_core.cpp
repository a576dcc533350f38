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

// Hands one bio to its device's routine, inside the queue's usage count. A
// driver may swap the disk's operations table while bios are dispatched: the
// mark, the table and its routine are each read once, inside the count, so
// that a queue freeze waits for every dispatch that may hold the old table.
void submit_one(struct bio *bio) {
    struct block_device *bdev = bio->bi_bdev;
    struct gendisk *disk = bdev->bd_disk;
    struct request_queue *q = bdev->bd_queue; // the bio may be gone after the call
    int token = blk_queue_enter(q);
    if (token < 0) {
        bio_io_error(bio);
        return;
    }
    if (!READ_ONCE(bdev->bd_has_submit_bio)) {
        blk_mq_submit_bio(bio);
        blk_queue_exit(q, token);
        return;
    }
    const struct block_device_operations *fops = smp_load_acquire(&disk->fops);
    void (*fn)(struct bio *) = READ_ONCE(fops->submit_bio);
    if (!fn) {
        platform_report_bug("submit_bio: %s marked bio-based but has no submit_bio",
                            disk->disk_name);
        blk_queue_exit(q, token);
        bio_io_error(bio);
        return;
    }
    fn(bio);
    blk_queue_exit(q, token);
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

namespace {

// Queue entries the calling thread holds. An entry made inside another one (a
// submit routine handing its bio to the multi-queue path) never waits for a
// freeze, which waits for the outer one to end.
thread_local int queue_entries;

// Drops one usage count taken on slot token; while a deletion or a freeze
// waits for the queue to drain, wakes it to sum the slots again. Does not sleep.
void queue_usage_put(blk_queue_model *m, int token) {
    m->usage.put(token);
    if (!m->dying.load() && !m->frozen.load())
        return;
    std::lock_guard<std::mutex> g(m->drain_lock);
    m->drained.notify_all();
}

} // namespace

int blk_queue_enter(struct request_queue *q) {
    blk_queue_model *m = q->q_model;
    for (;;) {
        int token = m->usage.get();
        if (m->dying.load()) {
            queue_usage_put(m, token);
            return -1;
        }
        if (!m->frozen.load() || queue_entries > 0) {
            queue_entries++;
            return token;
        }
        // Frozen: wait outside the count until the queue thaws.
        queue_usage_put(m, token);
        might_sleep();
        std::unique_lock<std::mutex> g(m->drain_lock);
        m->drained.wait(g, [m] { return !m->frozen.load() || m->dying.load(); });
    }
}

void blk_queue_exit(struct request_queue *q, int token) {
    queue_entries--;
    queue_usage_put(q->q_model, token);
}

void blk_mq_freeze_queue(struct request_queue *q) {
    blk_queue_model *m = q->q_model;
    might_sleep();
    m->frozen.fetch_add(1);
    std::unique_lock<std::mutex> g(m->drain_lock);
    m->drained.wait(g, [m] { return m->usage.sum_seq_cst() == 0; });
}

void blk_mq_unfreeze_queue(struct request_queue *q) {
    blk_queue_model *m = q->q_model;
    {
        std::lock_guard<std::mutex> g(m->drain_lock);
        m->frozen.fetch_sub(1);
    }
    m->drained.notify_all();
}

long blk_model_queue_usage(struct request_queue *q) {
    return q->q_model->usage.sum_seq_cst();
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
    int token = blk_queue_enter(q);
    if (token < 0) {
        bio_io_error(bio);
        return;
    }
    blk_mq_queue_bio_t handler = q->q_model->queue_bio;
    if (handler)
        handler(q, bio);
    else
        bio_io_error(bio);
    blk_queue_exit(q, token);
}

int __get_task_ioprio(struct task_struct *p) {
    if (!p)
        p = current;
    return p->ioprio ? p->ioprio : IOPRIO_DEFAULT;
}

void blk_platform_init(void) {
    blk_register_platform();
}
