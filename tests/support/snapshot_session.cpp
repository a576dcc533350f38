/*
 * Builds a snapshot session's records by hand and plays the backup tool's side of it. A caller
 * builds the session, sets its session_id and starts the IO thread; later it stops that thread
 * before it frees the session, because the thread works on the session's queue and tables.
 * JobProcess stands apart from this: its callers and its worker share one mutex and one condition
 * variable, and a numbered ticket tells a caller when its own job is done.
 */
#include "support/snapshot_session.h"

#include <fcntl.h>
#include <stdlib.h>

#include <string>

#include "driver/control/commands.h"
#include "driver/control/globals.h"
#include "driver/maps/spbm.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/blkdev.h"
#include "platform/completion.h"
#include "platform/model/tasks.h"
#include "platform/slab.h"
#include "platform/syscalls.h"

#define VSK_CONTROL_NODE "/dev/vskctl"

namespace {
constexpr s32 IO_BUFFER_BYTES = 256 * 1024;
} // namespace

void JobProcess::start(const char *name, struct task_struct *parent) {
    quit_ = false;
    task_ = platform_start_process(name, parent, [this] {
        std::unique_lock<std::mutex> lk(lock_);
        for (;;) {
            // The worker leaves only on an empty queue, so jobs posted before quit_ was set still
            // run.
            wake_.wait(lk, [this] { return quit_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            // Unlocked while the job runs, so others can queue. A job must not call run on its own
            // process: it would wait for itself.
            lk.unlock();
            job();
            lk.lock();
            done_++;
            wake_.notify_all();
        }
    });
}

void JobProcess::run(std::function<void()> fn) {
    std::unique_lock<std::mutex> lk(lock_);
    jobs_.push_back(std::move(fn));
    // Jobs finish in posting order, so done_ reaching the ticket means this one has run: after
    // three postings the next gets ticket 4 and waits for done_ to be 4.
    long ticket = ++posted_;
    wake_.notify_all();
    wake_.wait(lk, [&] { return done_ >= ticket; });
}

void JobProcess::stop() {
    if (!task_)
        return;
    {
        // Released before the join, because the worker needs the lock to see quit_ and return.
        std::lock_guard<std::mutex> g(lock_);
        quit_ = true;
        wake_.notify_all();
    }
    platform_join_task(task_);
    task_ = nullptr;
}

// The records a start builds for the partition, listed like a started session.
struct cow_session *build_snapshot_session(struct memdisk *md, int partno, u32 block_size) {
    struct cow_session *cs = alloc_cow_session();
    dev_t dev = memdisk_devt(md, partno);
    u64 bits;

    cs->dev = dev;
    cs->disk_major = (u32)memdisk_disk(md)->major;
    cs->disk_first_minor = (u32)memdisk_disk(md)->first_minor;
    cs->bdev = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);
    cs->block_size = block_size;
    cs->blocks_per_chunk = 131072 / block_size;
    cs->error_msg = (char *)kzalloc(SESSION_ERROR_MSG_LEN, GFP_KERNEL);
    // 8192 sectors in 4096-byte blocks give 1024 + 1 bits; the extra one covers a partial block at
    // the end.
    bits = cs->bdev->bd_nr_sectors * 512 / block_size + 1;
    init_spbm(&cs->copying, bits);
    init_spbm(&cs->cowed, bits);
    init_spbm(&cs->reading, bits);
    cs->io_threads = (struct io_threads *)kzalloc(sizeof(struct io_threads), GFP_KERNEL);
    init_io_threads(cs->io_threads);
    new_io_threads(cs->io_threads);
    bioset_init(&cs->bio_set, 256, 0, 0);
    down(&session_list_lock);
    list_add_tail(&cs->list, &session_list_head);
    up(&session_list_lock);
    return cs;
}

void free_snapshot_session(struct cow_session *cs) {
    down(&session_list_lock);
    list_del(&cs->list);
    up(&session_list_lock);
    free_spbm(cs->copying);
    free_spbm(cs->cowed);
    free_spbm(cs->reading);
    bioset_exit(&cs->bio_set);
    free_io_threads(cs->io_threads);
    kfree(cs->io_threads);
    kfree(cs->error_msg);
    blkdev_put(cs->bdev, nullptr);
    kfree(cs);
}

struct task_struct *start_snapshot_io_thread(struct task_struct *tool, struct cow_session *cs,
                                             const char *path, const hostfile_options *opts) {
    std::string backing = path;
    s32 id = cs->session_id;
    // The path and id are copied because the thread outlives this call; opts is captured as a
    // pointer, so the caller keeps it alive.
    struct task_struct *io = platform_start_thread(tool, [backing, id, opts] {
        int fd = hostfile_open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, opts);
        char *buffer = (char *)aligned_alloc(PAGE_SIZE, IO_BUFFER_BYTES);
        struct io_thread_request req = {0, id, fd, IO_BUFFER_BYTES, (u64)(uintptr_t)buffer};
        int ctl = sys_open(VSK_CONTROL_NODE, O_RDWR);
        sys_ioctl(ctl, IOCTL_RUN_IO_THREAD, (unsigned long)&req);
        sys_close(ctl);
        sys_close(fd);
        free(buffer);
    });
    wait_for_completion(&cs->io_threads->thread_started);
    return io;
}

void stop_snapshot_io_thread(struct cow_session *cs, struct task_struct *io) {
    struct io_thread *t = cs->io_threads->threads[0];

    // Raised before the wake-up, so that the woken thread finds the request to stop.
    atomic_inc(&cs->io_threads->stop_threads);
    if (atomic_read(&t->attached) > 0)
        wake_up(&t->io_wait);
    while (get_users(cs))
        schedule();
    if (io)
        platform_join_task(io);
    // Requests queued after the thread ended fail, as the stop fails them.
    while (struct bio *bio = t->bio_list) {
        // The next request is read first, since completing this one may free it.
        t->bio_list = bio->bi_next;
        bio->bi_next = nullptr;
        atomic_dec(&t->bio_list_count);
        bio_io_error(bio);
    }
    t->bio_list_tail = nullptr;
}
