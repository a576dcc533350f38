// SPDX-License-Identifier: GPL-2.0
// The IO thread of a session: a thread of the backup tool that entered the
// driver through the run-IO-thread command and serves its session's request
// queue against the backing file until the session ends.
#pragma once

#include "platform/atomic.h"
#include "platform/bio.h"
#include "platform/completion.h"
#include "platform/spinlock.h"
#include "platform/types.h"
#include "platform/wait.h"

struct cow_session;
struct extent_map;
struct file;
struct io_thread_request;
struct user_buffer;

#define VSK_IO_THREAD_SLOTS 1
#define VSK_IO_THREAD_TIMEOUT_JIFFIES 1250 // wake-up without a request, to see stop and error
#define VSK_QUEUE_ROOM 256                 // below this many queued, queue_wait is woken
#define VSK_IO_THREAD_POLL_NS 50000        // the empty queue is polled this long before a sleep

// The request queue of one IO thread.
struct io_thread {
    wait_queue_head_t io_wait;    // the thread sleeps here; producers wake one
    wait_queue_head_t queue_wait; // woken when a request was taken and room is left
    atomic_t attached;            // raised when the thread takes the slot; never lowered
    atomic_t bio_list_count;      // queued requests
    struct bio *bio_list;         // oldest queued request, chained through bi_next
    struct bio *bio_list_tail;    // newest; NULL when the queue is empty
    bool closed; // set under queue_lock when the thread has ended: nothing is queued any more
};

// The IO-thread table of one session.
struct io_threads {
    struct io_thread *threads[VSK_IO_THREAD_SLOTS]; // slot 0 serves every producer
    atomic_t thread_count;                          // calls that reached registration
    atomic_t thread_ready;            // set once the registered thread is set up; never lowered
    atomic_t stop_threads;            // non-zero: drain and end
    spinlock_t queue_lock;            // guards the queues and registration; irqsave
    struct completion thread_started; // completed by every call that reaches registration
};

// Counters 0, lock unlocked, completion not done, no slot. Does not sleep.
void init_io_threads(struct io_threads *iot);
// 1 with a new zeroed queue in slot 0; 0 after logging (the table is then
// released with free_io_threads). May sleep.
int new_io_threads(struct io_threads *iot);
// Frees the queue in slot 0 if there is one; the table itself is the
// caller's. Does not sleep.
void free_io_threads(struct io_threads *iot);

// Appends bio to the queue and wakes its thread: true. False when the queue is
// closed (its thread has ended): nothing was queued and bio is the caller's.
// Does not sleep; callable from completion context.
bool io_thread_enqueue(struct io_threads *iot, struct io_thread *t, struct bio *bio);
// Appends bio to slot 0 of the session's table and wakes the thread; when the
// thread has ended, completes bio with the I/O-error status instead. Does not
// sleep; callable from completion context, bio's own bi_end_io included.
void io_thread_queue_bio(struct io_threads *iot, struct bio *bio);
// Completes every request still queued in slot 0 with the I/O-error status,
// taking each under queue_lock as the IO thread does. Does not sleep.
void io_thread_fail_queued(struct io_threads *iot);
// For a session whose IO thread never registered: closes slot 0's queue and
// completes what it holds with the I/O-error status, so that a snapshot
// reader or flush waiting for a thread that will not come returns. A thread
// that registers afterwards finds its queue closed and ends. True when the
// queue was closed; false when a thread has registered. Does not sleep.
bool io_thread_close_if_absent(struct io_threads *iot);

// A writer of the snapshotted disk, in process context, waits before it
// queues a copy while this many requests wait for the IO thread: a store
// slower than the disk would otherwise let the queue, and the pages it holds,
// grow until an allocation fails and the snapshot is lost. The thread wakes
// queue_wait once fewer than VSK_QUEUE_ROOM remain.
#define VSK_QUEUE_BOUND 1024
// Waits until slot 0 of the session's table holds fewer than VSK_QUEUE_BOUND
// requests. Before a thread has attached nobody would make room, so nothing
// is waited for then, nor by a writer the IO thread may itself wait for
// (kernel threads, memory reclaim, no-recursion scopes), which goes over the
// bound instead. 1: go on and queue; 0: the session stopped or failed
// meanwhile and takes no more copies. May sleep; never from completion
// context or from the IO thread itself.
int io_thread_wait_for_room(struct cow_session *cs);

// Serves the session named in req until it ends; returns at once when the
// thread cannot serve. May sleep (for the life of the session).
void runIOThread(struct io_thread_request req);
// Carries out one request against the store and completes it. May sleep.
void processBIO(struct cow_session *cs, u64 *next_slot, struct user_buffer *read_ub,
                struct user_buffer *write_ub, struct extent_map *chunk_map, struct file *file,
                struct bio *bio);
// Makes the calling process a store server: not frozen, locally throttled,
// named "vsk_io/<session>/<slot>", nice -19, every signal ignored. Does not sleep.
void adjust_thread_properites(int session_id, int slot);

// Command 39: 1 when the request cannot be read, else 0 once the thread ended.
int handel_RunIOThread(unsigned long arg);
