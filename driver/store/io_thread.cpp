// SPDX-License-Identifier: GPL-2.0
#include "driver/store/io_thread.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/intercept/cow_threads.h"
#include "driver/maps/extent_map.h"
#include "driver/session/session.h"
#include "driver/store/placement.h"
#include "driver/store/store_map.h"
#include "driver/store/user_buffer.h"
#include "platform/blkdev.h"
#include "platform/fs.h"
#include "platform/sched.h"
#include "platform/slab.h"
#include "platform/sprintf.h"
#include "platform/uaccess.h"

void init_io_threads(struct io_threads *iot) {
    memset(iot, 0, sizeof(*iot));
    spin_lock_init(&iot->queue_lock);
    init_completion(&iot->thread_started);
}

int new_io_threads(struct io_threads *iot) {
    struct io_thread *t = (struct io_thread *)kzalloc(sizeof(*t), GFP_KERNEL);

    if (!t) {
        vsk_err("Failed to alloc %dth iothread", 0);
        free_io_threads(iot);
        return 0;
    }
    init_waitqueue_head(&t->io_wait);
    init_waitqueue_head(&t->queue_wait);
    iot->threads[0] = t;
    return 1;
}

void free_io_threads(struct io_threads *iot) {
    kfree(iot->threads[0]);
    iot->threads[0] = nullptr;
}

bool io_thread_enqueue(struct io_threads *iot, struct io_thread *t, struct bio *bio) {
    unsigned long flags;

    spin_lock_irqsave(&iot->queue_lock, flags);
    if (t->closed) {
        spin_unlock_irqrestore(&iot->queue_lock, flags);
        return false;
    }
    bio->bi_next = nullptr;
    if (t->bio_list_tail)
        t->bio_list_tail->bi_next = bio;
    else
        t->bio_list = bio;
    t->bio_list_tail = bio;
    atomic_inc(&t->bio_list_count);
    spin_unlock_irqrestore(&iot->queue_lock, flags);
    wake_up(&t->io_wait);
    return true;
}

void io_thread_queue_bio(struct io_threads *iot, struct bio *bio) {
    // A request queued behind the thread's last look would never be taken.
    // Called from the copy's own completion: bio_endio of a bio that is not
    // chained runs the new bi_end_io at once, and the outer call does not
    // touch the bio after its bi_end_io has returned.
    if (!io_thread_enqueue(iot, iot->threads[0], bio))
        bio_io_error(bio);
}

// The oldest queued request, unlinked, or NULL. Wakes producers waiting for
// room when fewer than VSK_QUEUE_ROOM remain. Does not sleep.
static struct bio *take_bio(struct io_threads *iot, struct io_thread *t) {
    unsigned long flags;
    struct bio *bio;

    spin_lock_irqsave(&iot->queue_lock, flags);
    bio = t->bio_list;
    if (bio) {
        t->bio_list = bio->bi_next;
        if (!t->bio_list)
            t->bio_list_tail = nullptr;
        bio->bi_next = nullptr;
        if (atomic_dec_return(&t->bio_list_count) < VSK_QUEUE_ROOM)
            wake_up_all(&t->queue_wait);
    }
    spin_unlock_irqrestore(&iot->queue_lock, flags);
    return bio;
}

void io_thread_fail_queued(struct io_threads *iot) {
    struct io_thread *t = iot->threads[0];
    struct bio *bio;

    if (!t)
        return;
    while ((bio = take_bio(iot, t)))
        bio_io_error(bio);
}

bool io_thread_close_if_absent(struct io_threads *iot) {
    struct io_thread *t = iot ? iot->threads[0] : nullptr;
    struct bio *bio;
    unsigned long flags;

    if (!t)
        return false;
    spin_lock_irqsave(&iot->queue_lock, flags);
    if (atomic_read(&iot->thread_count) > 0) {
        spin_unlock_irqrestore(&iot->queue_lock, flags);
        return false;
    }
    t->closed = true;
    spin_unlock_irqrestore(&iot->queue_lock, flags);
    // Closed: nothing is added behind these any more.
    while ((bio = take_bio(iot, t)))
        bio_io_error(bio);
    return true;
}

// A killed tool ends its thread: the session fails, the queue drains without
// IO, and the command returns so that the process can exit. True when the
// thread was killed (the session failed now or before). Does not sleep.
static bool io_check_killed(struct cow_session *cs, int slot) {
    if (!fatal_signal_pending(current))
        return false;
    if (atomic_read(&cs->error))
        return true;
    vsk_err("vsk_io: Thread(%d) of session vsk%d was killed; the session fails.", slot,
            cs->session_id);
    invalidate_session(cs, VSK_REASON_IO_THREAD_KILLED);
    return true;
}

void processBIO(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                struct bio *bio) {
    unsigned int remaining = bio->bi_iter.bi_size;
    unsigned int idx = bio->bi_iter.bi_idx;
    unsigned int seg_done = bio->bi_iter.bi_bvec_done;
    int rw = bio->bi_opf & 1;
    u64 done = 0;

    if (!is_valid_session(cs)) {
        bio_io_error(bio);
        return;
    }
    while (remaining) {
        const struct bio_vec *seg = &bio->bi_io_vec[idx];
        unsigned int offset = seg->bv_offset + seg_done;
        unsigned int in_page = offset % PAGE_SIZE;
        unsigned int len = seg->bv_len - seg_done;
        struct bio_vec piece;

        if (len > remaining)
            len = remaining;
        if (len > PAGE_SIZE - in_page)
            len = PAGE_SIZE - in_page;
        piece = {seg->bv_page + offset / PAGE_SIZE, len, in_page};
        if (processBVEC(cs, next_slot, read_ub, write_ub, chunk_map, file, rw,
                        bio->bi_iter.bi_sector + done / 512, &piece) != (int)len) {
            // The file system ends a transfer early for a kill: the thread
            // was killed, the store did not fail.
            if (!io_check_killed(cs, 0)) {
                vsk_err("Failed to do file io!");
                invalidate_session(cs, VSK_REASON_FILE_IO_ERROR);
            }
            bio_io_error(bio);
            return;
        }
        remaining -= len;
        done += len;
        seg_done += len;
        if (seg_done == seg->bv_len) {
            idx++;
            seg_done = 0;
        }
    }
    bio_endio(bio);
}

void adjust_thread_properites(int session_id, int slot) {
    struct task_struct *task = current;

    task_lock(task);
    task->flags |= PF_NOFREEZE | PF_LOCAL_THROTTLE;
    scnprintf(task->comm, sizeof(task->comm), "vsk_io/%d/%d", session_id, slot);
    task_unlock(task);

    set_user_nice(task, -19);
    // The table is the whole process's: from here on the tool ignores every
    // signal but SIGKILL and SIGSTOP, which no process may ignore (the OOM
    // killer and the administrator must still reach it). Its lock keeps a
    // concurrent sender or sigaction off the table.
    spin_lock_irq(&task->sighand->siglock);
    for (int i = 0; i < _NSIG; i++)
        if (i + 1 != SIGKILL && i + 1 != SIGSTOP)
            task->sighand->action[i].sa_handler = SIG_IGN;
    clear_thread_flag(TIF_SIGPENDING);
    spin_unlock_irq(&task->sighand->siglock);
}

// The session of req with a user reference taken, or NULL after a log line.
// The buffer must hold a block for read_ub and at least one for write_ub.
// May sleep (workLock).
static struct cow_session *hold_session(const struct io_thread_request *req) {
    struct cow_session *cs;
    u32 need;

    down(&workLock);
    cs = get_cow_session_by_id(req->session_id);
    if (!cs) {
        up(&workLock);
        vsk_err("started new thread without a session, thread exiting.");
        return nullptr;
    }
    need = 2 * cs->block_size;
    // A session that has its thread already refuses this call at registration,
    // silently; only a would-be thread is held to the buffer's size.
    if (atomic_read(&cs->io_threads->thread_count) == 0 &&
        (req->buffer_size < 0 || (u32)req->buffer_size < need)) {
        up(&workLock);
        vsk_err("RunIOThread: buffer of %d bytes is too small for block size %u; need at least %u",
                req->buffer_size, cs->block_size, need);
        return nullptr;
    }
    inc_users(cs);
    up(&workLock);
    return cs;
}

// Whether the thread has work or must stop. Does not sleep.
static bool io_wake_condition(struct cow_session *cs, struct io_thread *t) {
    return atomic_read(&t->bio_list_count) > 0 || atomic_read(&cs->io_threads->stop_threads) ||
           atomic_read(&cs->error) || fatal_signal_pending(current);
}

static bool io_draining(struct cow_session *cs) {
    return atomic_read(&cs->io_threads->stop_threads) || atomic_read(&cs->error);
}

// Final emptiness test once stopping or failed: the thread may end. An empty
// queue is closed in the same step, so no producer can queue behind it. May
// sleep.
static bool io_queue_empty(struct io_threads *iot, struct io_thread *t) {
    unsigned long flags;
    bool empty;

    down(&session_work_lock);
    spin_lock_irqsave(&iot->queue_lock, flags);
    empty = atomic_read(&t->bio_list_count) == 0;
    if (empty)
        t->closed = true;
    spin_unlock_irqrestore(&iot->queue_lock, flags);
    up(&session_work_lock);
    return empty;
}

// The thread's state while it serves its session.
struct io_state {
    struct cow_session *cs;
    struct io_thread *t;
    struct file *file;
    struct extent_map *chunk_map;
    u64 next_slot;
    struct user_buffer read_ub;
    struct user_buffer write_ub;
};

// Serves the queue until the session stops or fails and the queue is drained. May sleep.
static void serve_queue(struct io_state *s) {
    struct cow_session *cs = s->cs;
    struct bio *bio;

    for (;;) {
        cond_resched();
        // Only a bound on the sleep: the outcome is read from the queue itself.
        // Idle, not interruptible: the only signals that still reach the
        // thread are SIGKILL and SIGSTOP, and a pending SIGSTOP (taken only on
        // the way back to user space) must not turn this sleep into a busy
        // loop. A SIGKILL is seen at the latest when the time-out ends it.
        // Requests come in bursts; the poll takes the next one without the
        // sleeping wake-up that would otherwise precede each.
        if (!io_wake_condition(cs, s->t))
            wait_event_idle_timeout_polled(s->t->io_wait, io_wake_condition(cs, s->t),
                                           VSK_IO_THREAD_TIMEOUT_JIFFIES, VSK_IO_THREAD_POLL_NS);
        io_check_killed(cs, 0);
        // The thread wakes at least once per time-out: a disk removed while
        // nothing is written is seen then.
        fail_session_if_device_gone(cs);
        bio = take_bio(cs->io_threads, s->t);
        if (bio) {
            if (io_draining(cs))
                bio_io_error(bio);
            else
                processBIO(cs, &s->next_slot, &s->read_ub, &s->write_ub, s->chunk_map, s->file,
                           bio);
            cond_resched();
        }
        if (!io_draining(cs))
            continue;
        if (io_queue_empty(cs->io_threads, s->t))
            return;
    }
}

// Registration: the slot when this call became the session's thread, -1 when
// the session already has one (thread_started is completed for it too).
// Does not sleep.
static int register_io_thread(struct io_threads *iot) {
    unsigned long flags;
    int slot;

    spin_lock_irqsave(&iot->queue_lock, flags);
    slot = atomic_fetch_add(1, &iot->thread_count);
    if (slot != 0) {
        spin_unlock_irqrestore(&iot->queue_lock, flags);
        complete(&iot->thread_started);
        return -1;
    }
    atomic_inc(&iot->threads[slot]->attached);
    spin_unlock_irqrestore(&iot->queue_lock, flags);
    return slot;
}

// Opens the store: the backing file, or none with the session failed. The
// store is written and read back, so a descriptor that was not opened for
// both counts as no file: nothing may go through a mode the process lacks.
// Nor does anything but a regular file: a device's zeroing or writeback may
// wait for this very thread (the session's own snapshot device), and a pipe,
// a socket or /dev/null would lose the copies. May sleep.
static struct file *open_store(struct cow_session *cs, const struct io_thread_request *req) {
    const fmode_t rw = FMODE_READ | FMODE_WRITE;
    struct file *file = fget((unsigned int)req->fd);

    if (file && ((file->f_mode & rw) != rw || !S_ISREG(file_inode(file)->i_mode))) {
        fput(file);
        file = nullptr;
    }
    if (!file) {
        vsk_err("COW Thread (%d) could not get file handle.", req->thread_number);
        vsk_err("Disabling VSK session (%d) due to file error.", cs->session_id);
        invalidate_session(cs, VSK_REASON_FILE_ERROR);
    }
    return file;
}

// Whether the store's file system lies on the session's device: a store
// there must come with its extents. Does not sleep.
static bool store_on_session_device(struct cow_session *cs, struct file *file) {
    struct inode *inode = file_inode(file);
    struct block_device *fs_bdev = inode && inode->i_sb ? inode->i_sb->s_bdev : nullptr;
    u64 start, end, fs_start, fs_end;

    if (!fs_bdev || !cs->bdev || fs_bdev->bd_disk != cs->bdev->bd_disk)
        return false;
    start = cs->bdev->bd_start_sect;
    end = start + bdev_nr_sectors(cs->bdev);
    fs_start = fs_bdev->bd_start_sect;
    fs_end = fs_start + bdev_nr_sectors(fs_bdev);
    return fs_start < end && start < fs_end;
}

// The store as the session will use it, or the session failed with the
// reason. A store on the snapshotted device is reached through its extents
// only: a file written through the file system it snapshots would grow into
// blocks that held other files at the freeze, and each of its writes would
// wait for that file system (its journal, its freeze) while the file
// system's writers wait for this thread's copies. May sleep.
static void check_store(struct cow_session *cs, struct file *file) {
    struct store_map *map = smp_load_acquire(&cs->store_map);
    struct cow_session *other;

    // Another live session of the store's device copies the store's writes
    // like any other: said once, for the administrator who wonders why the
    // store's device is written twice.
    down(&session_list_lock);
    list_for_each_entry(other, &session_list_head, list) {
        if (other != cs && store_on_session_device(other, file))
            vsk_info("session vsk%d: its backing file is on the device session vsk%d snapshots; "
                     "that session copies its writes",
                     cs->session_id, other->session_id);
    }
    up(&session_list_lock);
    if (!map && store_on_session_device(cs, file)) {
        vsk_err("session vsk%d: the backing file is on the snapshotted device and came without "
                "its extents; the store must be allocated before the start and handed over "
                "(command 46)",
                cs->session_id);
        invalidate_session(cs, VSK_REASON_STORE_ON_DEVICE);
        return;
    }
    if (map)
        store_still_mapped(cs, map, file);
}

void runIOThread(struct io_thread_request req) {
    struct io_state s = {};
    char __user *buffer = (char __user *)(uintptr_t)req.buffer_address;
    int slot;

    if (!init_extent_map(&s.chunk_map)) {
        vsk_err("could not allocate extent map!");
        s.chunk_map = nullptr;
        goto out;
    }
    if (add_cow_thread()) {
        vsk_err("could not add thread!");
        goto out;
    }
    s.cs = hold_session(&req);
    if (!s.cs)
        goto out;
    slot = register_io_thread(s.cs->io_threads);
    if (slot < 0) {
        // Refused: the reference goes before the end steps.
        dec_users(s.cs);
        s.cs = nullptr;
        goto out;
    }
    s.t = s.cs->io_threads->threads[slot];

    s.read_ub = {buffer, s.cs->block_size, 0, 0, 0};
    s.write_ub = {buffer + s.cs->block_size, (u32)req.buffer_size - s.cs->block_size, 0, 0, 0};
    s.file = open_store(s.cs, &req);
    if (s.file)
        check_store(s.cs, s.file);
    adjust_thread_properites(s.cs->session_id, slot);
    // Only now may the tool's wait return: the tool takes back a signal it
    // needs (SIGCHLD, to wait for a child) after the wait, and the table
    // set above must not overwrite that.
    atomic_set(&s.cs->io_threads->thread_ready, 1);
    complete(&s.cs->io_threads->thread_started);
    vsk_info("vsk_io: Thread(%d) with user space address %p + %d", slot, (void *)buffer,
             req.buffer_size);

    serve_queue(&s);

out:
    // Bytes still dirty in write_ub stay unwritten: the session is stopping or failed.
    kernel_close_file(s.file);
    if (s.chunk_map)
        free_extent_map(s.chunk_map);
    if (s.cs)
        dec_users(s.cs);
    remove_cow_thread();
}

int handel_RunIOThread(unsigned long arg) {
    struct io_thread_request req;

    memset(&req, 0, sizeof(req));
    if (copy_from_user(&req, (const void __user *)arg, sizeof(req))) {
        vsk_err("Could not get session ID from user space.");
        return 1;
    }
    runIOThread(req);
    return 0;
}

// Stopping and invalidation do not wake queue_wait; a waiter looks again
// after this long.
#define VSK_ROOM_RECHECK (HZ / 10)

static bool room_or_gone(struct cow_session *cs, struct io_thread *t) {
    return atomic_read(&t->bio_list_count) < VSK_QUEUE_BOUND || !is_valid_session(cs) ||
           atomic_read(&cs->io_threads->stop_threads);
}

// Writers that the IO thread may itself wait for, directly or through the
// file system it writes the backing file to: kernel threads (the journal,
// writeback workers), memory reclaim, and tasks inside a file system's or
// the block layer's no-recursion scope (a journal handle held, say). Such a
// writer waiting for room that only the IO thread makes could wait forever.
// An IO thread's own writes (a file store on a device another session
// snapshots) are copies for that session too: two such threads could
// otherwise each wait for the other's room. Does not sleep.
static bool io_thread_may_wait_for(void) {
    return (current->flags & (PF_KTHREAD | PF_MEMALLOC | PF_MEMALLOC_NOFS | PF_MEMALLOC_NOIO)) ||
           is_cow_thread();
}

int io_thread_wait_for_room(struct cow_session *cs) {
    struct io_thread *t = cs->io_threads->threads[0];

    if (!t || atomic_read(&t->attached) <= 0 || io_thread_may_wait_for())
        return is_valid_session(cs);
    while (!room_or_gone(cs, t))
        wait_event_timeout(t->queue_wait, room_or_gone(cs, t), VSK_ROOM_RECHECK);
    return is_valid_session(cs) && !atomic_read(&cs->io_threads->stop_threads);
}
