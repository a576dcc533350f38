// SPDX-License-Identifier: GPL-2.0
// Bio submission: partition remapping, dispatch to a disk's submit routine or
// to the multi-queue path, the per-task list of nested submissions, and
// submit_bio_wait.
#include <atomic>
#include <mutex>

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/completion.h"
#include "platform/context.h"
#include "platform/sched.h"
#include "platform/uio.h"
#include "platform/model/blkdev.h"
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

// The submit path's choice and the test's parking hook; see platform/model/blkdev.h.
std::atomic<int> dispatch_by{BLK_DISPATCH_BY_MARK};
std::atomic<blk_model_submit_hook_t> submit_hook{nullptr};

// The queue entry that the submit path holds for the routine running on this
// thread; lent while the routine has given it back with blk_queue_exit.
struct routine_entry {
    struct request_queue *q;
    int token;
    bool lent;
};
thread_local routine_entry *running_entry;

// True when the bio goes to its disk's fops->submit_bio, as this kernel
// chooses: read outside the queue's usage count, so the table may change
// before it is loaded again.
bool dispatch_is_bio_based(struct block_device *bdev) {
    if (dispatch_by.load() == BLK_DISPATCH_BY_TABLE)
        return READ_ONCE(smp_load_acquire(&bdev->bd_disk->fops)->submit_bio) != nullptr;
    return READ_ONCE(bdev->bd_has_submit_bio);
}

// Calls the table's routine inside the entry; the routine may lend the entry
// and must have taken it back when it returns.
void call_routine(struct bio *bio, void (*fn)(struct bio *), routine_entry *entry) {
    routine_entry *outer = running_entry;
    running_entry = entry;
    fn(bio);
    running_entry = outer;
    if (entry->lent)
        platform_report_bug("submit_bio: routine %p returned without taking back its queue entry",
                            (void *)fn);
}

// Hands one bio to its device's routine as the kernel does: the choice is
// made outside the queue's usage count; a bio-based dispatch then enters the
// queue (waiting for a thaw) and loads the table's submit_bio again, inside
// the count, so that a queue freeze waits for every call that may use the
// table it loaded. A table swapped between the two reads is what the second
// read sees. True when the choice was the submit routine.
bool submit_one(struct bio *bio) {
    struct block_device *bdev = bio->bi_bdev;
    struct gendisk *disk = bdev->bd_disk;
    struct request_queue *q = bdev->bd_queue; // the bio may be gone after the call
    if (!dispatch_is_bio_based(bdev)) {
        blk_mq_submit_bio(bio);
        return false;
    }
    if (blk_model_submit_hook_t hook = submit_hook.load())
        hook(bio);
    int token = queue_enter(q);
    if (token < 0) {
        bio_io_error(bio);
        return true;
    }
    const struct block_device_operations *fops = smp_load_acquire(&disk->fops);
    void (*fn)(struct bio *) = READ_ONCE(fops->submit_bio);
    if (!fn) {
        // The kernel jumps to address 0 here.
        platform_report_bug("submit_bio: %s called a NULL submit_bio", disk->disk_name);
        queue_exit(q, token);
        bio_io_error(bio);
        return true;
    }
    routine_entry entry{q, token, false};
    call_routine(bio, fn, &entry);
    queue_exit(q, token);
    return true;
}

// Puts a routine's own submissions (pending) in the order they go next: those
// for another queue (a lower device) before those for the routine's own
// queue q, each group in submission order.
void sort_lower_first(struct bio_list *pending, struct request_queue *q) {
    struct bio_list lower, same;
    struct bio *bio;
    bio_list_init(&lower);
    bio_list_init(&same);
    while ((bio = bio_list_pop(pending)))
        bio_list_add(bio->bi_bdev->bd_queue == q ? &same : &lower, bio);
    bio_list_merge(pending, &lower);
    bio_list_merge(pending, &same);
}

// Runs the submit routines of bio and of everything they submit, one at a
// time: a routine's own submissions wait on current->bio_list[0] and go next,
// before the ones that were pending before it ran (bio_list[1]). As the
// kernel's __submit_bio_noacct, when the first bio goes to a submit routine
// each routine's submissions are sorted, a lower queue's first; when it goes
// to the multi-queue path (__submit_bio_noacct_mq) they stay in submission
// order. 6.1 reads the table for this choice once more before the first
// bio's own; the model takes that bio's choice for both.
void submit_loop(struct bio *bio) {
    struct bio_list lists[2];
    bool first = true, sorted = false;
    bio_list_init(&lists[0]);
    bio_list_init(&lists[1]);
    current->bio_list = lists;
    do {
        struct request_queue *q = bio->bi_bdev->bd_queue;
        lists[1] = lists[0];
        bio_list_init(&lists[0]);
        bool bio_based = submit_one(bio);
        if (first)
            sorted = bio_based;
        first = false;
        if (sorted)
            sort_lower_first(&lists[0], q);
        bio_list_merge(&lists[0], &lists[1]);
    } while ((bio = bio_list_pop(&lists[0])));
    current->bio_list = nullptr;
}

// The kernel's checks of a bio's operation against its queue: a flush or FUA
// bit means nothing without a write cache and is cleared, an empty flush is
// then done; an operation the queue does not support, or a REQ_OP_FLUSH
// (only requests carry it), fails with BLK_STS_NOTSUPP. False when the bio
// was ended here. Does not sleep.
bool bio_check_op(struct bio *bio) {
    struct block_device *bdev = bio->bi_bdev;
    const struct queue_limits *lim = &bdev->bd_queue->limits;
    bool supported = true;
    if ((bio->bi_opf & (REQ_PREFLUSH | REQ_FUA)) && !bdev_write_cache(bdev)) {
        bio->bi_opf &= ~(REQ_PREFLUSH | REQ_FUA);
        if (!bio_sectors(bio)) {
            bio->bi_status = BLK_STS_OK;
            bio_endio(bio);
            return false;
        }
    }
    switch (bio_op(bio)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE:
        break;
    case REQ_OP_DISCARD:
        supported = lim->max_discard_sectors != 0;
        break;
    case REQ_OP_SECURE_ERASE:
        supported = lim->max_secure_erase_sectors != 0;
        break;
    case REQ_OP_WRITE_ZEROES:
        supported = lim->max_write_zeroes_sectors != 0;
        break;
    default:
        supported = false;
        break;
    }
    if (supported)
        return true;
    bio->bi_status = BLK_STS_NOTSUPP;
    bio_endio(bio);
    return false;
}

// Bytes of a read or write's vectors that fit lim: whole segments (a page
// each at most, where the kernel may merge neighbours, so the model cuts
// sooner) within max_segments, and within max_sectors, where a segment may
// be cut. Does not sleep.
unsigned int segment_bytes_that_fit(struct bio *bio, const struct queue_limits *lim) {
    unsigned int max_bytes = lim->max_sectors << SECTOR_SHIFT;
    unsigned int bytes = 0, segments = 0;
    struct bio_vec bv;
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter) {
        if (segments == lim->max_segments)
            break;
        if (bytes + bv.bv_len > max_bytes)
            return max_bytes;
        bytes += bv.bv_len;
        segments++;
    }
    return bytes;
}

// Sectors of a read or write that fit lim, cut to the logical block size. A
// test's bio without vectors counts by its length only. Does not sleep.
unsigned int rw_sectors_that_fit(struct bio *bio, const struct queue_limits *lim) {
    unsigned int max_bytes = lim->max_sectors << SECTOR_SHIFT;
    unsigned int bytes = bio->bi_iter.bi_size < max_bytes ? bio->bi_iter.bi_size : max_bytes;
    if (bio->bi_io_vec)
        bytes = segment_bytes_that_fit(bio, lim);
    bytes -= bytes % lim->logical_block_size;
    return bytes >> SECTOR_SHIFT;
}

// Sectors of bio that fit lim; bio_sectors(bio) when all of it does.
unsigned int sectors_that_fit(struct bio *bio, const struct queue_limits *lim) {
    unsigned int max;
    switch (bio_op(bio)) {
    case REQ_OP_READ:
    case REQ_OP_WRITE:
        return rw_sectors_that_fit(bio, lim);
    case REQ_OP_DISCARD:
        max = lim->max_discard_sectors;
        break;
    case REQ_OP_SECURE_ERASE:
        max = lim->max_secure_erase_sectors;
        break;
    case REQ_OP_WRITE_ZEROES:
        max = lim->max_write_zeroes_sectors;
        break;
    default:
        return bio_sectors(bio); // not split
    }
    max -= max % (lim->logical_block_size >> SECTOR_SHIFT);
    return max && max < bio_sectors(bio) ? max : bio_sectors(bio);
}

void submit_bio_wait_endio(struct bio *bio) {
    complete((struct completion *)bio->bi_private);
}

// Drops one usage count taken on slot token; while a deletion or a freeze
// waits for the queue to drain, wakes it to sum the slots again. Does not sleep.
void queue_usage_put(blk_queue_model *m, int token) {
    m->usage.put(token);
    if (!m->dying.load() && !m->frozen.load())
        return;
    std::lock_guard<std::mutex> g(m->drain_lock);
    m->drained.notify_all();
}

// The entry that the running routine may lend, or nullptr (reported).
routine_entry *lendable_entry(struct request_queue *q, bool lent, const char *what) {
    routine_entry *entry = running_entry;
    if (!entry || entry->q != q || entry->lent != lent) {
        platform_report_bug("%s: no queue entry of this routine's disk to %s", what,
                            lent ? "take back" : "give back");
        return nullptr;
    }
    return entry;
}

} // namespace

int queue_enter(struct request_queue *q) {
    blk_queue_model *m = q->q_model;
    for (;;) {
        int token = m->usage.get();
        if (m->dying.load()) {
            queue_usage_put(m, token);
            return -1;
        }
        if (!m->frozen.load())
            return token;
        // Frozen: wait outside the count until the queue thaws, even when
        // this thread holds another entry of the queue (the kernel's
        // bio_queue_enter does the same, so such a freeze never completes).
        queue_usage_put(m, token);
        might_sleep();
        std::unique_lock<std::mutex> g(m->drain_lock);
        m->drained.wait(g, [m] { return !m->frozen.load() || m->dying.load(); });
    }
}

void queue_exit(struct request_queue *q, int token) {
    queue_usage_put(q->q_model, token);
}

void blk_queue_exit(struct request_queue *q) {
    routine_entry *entry = lendable_entry(q, false, "blk_queue_exit");
    if (!entry)
        return;
    entry->lent = true;
    queue_usage_put(q->q_model, entry->token);
}

void blk_queue_reenter(struct request_queue *q) {
    routine_entry *entry = lendable_entry(q, true, "blk_queue_reenter");
    if (!entry)
        return;
    blk_queue_model *m = q->q_model;
    // On the slot it was taken from, so that no slot reads below 0.
    std::atomic<long> &slot = m->usage.slots[entry->token].value;
    for (;;) {
        slot.fetch_add(1);
        if (m->dying.load() || !m->frozen.load())
            break;
        queue_usage_put(m, entry->token);
        might_sleep();
        std::unique_lock<std::mutex> g(m->drain_lock);
        m->drained.wait(g, [m] { return !m->frozen.load() || m->dying.load(); });
    }
    entry->lent = false;
}

void blk_model_set_dispatch(enum blk_model_dispatch how) {
    dispatch_by.store(how);
}

void blk_model_set_submit_hook(blk_model_submit_hook_t hook) {
    submit_hook.store(hook);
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
    if (!bio_check_op(bio))
        return;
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

struct bio *bio_split_to_limits(struct bio *bio) {
    unsigned int fit = sectors_that_fit(bio, &bio->bi_bdev->bd_queue->limits);
    if (fit >= bio_sectors(bio))
        return bio;
    if (!fit) {
        platform_report_bug("bio_split_to_limits: no sector of bio %p fits its queue", (void *)bio);
        bio_io_error(bio);
        return nullptr;
    }
    struct bio *split =
        bio_split(bio, (int)fit, GFP_NOIO, &bio->bi_bdev->bd_queue->q_model->split_set);
    if (!split) {
        bio_io_error(bio);
        return nullptr;
    }
    split->bi_opf |= REQ_NOMERGE;
    bio_chain(split, bio);
    submit_bio_noacct(bio);
    return split;
}

// As the kernel's: a bio too big for the queue is cut to its limits, the rest
// going back through submit_bio_noacct.
void blk_mq_submit_bio(struct bio *bio) {
    struct request_queue *q = bio->bi_bdev->bd_queue;
    if (!bio_remap(bio)) {
        bio_io_error(bio);
        return;
    }
    bio = bio_split_to_limits(bio);
    if (!bio)
        return;
    int token = queue_enter(q);
    if (token < 0) {
        bio_io_error(bio);
        return;
    }
    blk_mq_queue_bio_t handler = q->q_model->queue_bio;
    if (handler)
        handler(q, bio);
    else
        bio_io_error(bio);
    queue_exit(q, token);
}

int __get_task_ioprio(struct task_struct *p) {
    if (!p)
        p = current;
    return p->ioprio ? p->ioprio : IOPRIO_DEFAULT;
}

void blk_platform_init(void) {
    blk_register_platform();
}
