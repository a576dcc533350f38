// SPDX-License-Identifier: GPL-2.0
// Snapshot session records, the list of started sessions and its lookups, the
// holder nodes of the write interception, the users count that a stop waits
// for, and invalidation.
#pragma once

#include "platform/atomic.h"
#include "platform/bio.h"
#include "platform/list.h"
#include "platform/spinlock.h"
#include "platform/time.h"
#include "platform/types.h"
#include "platform/wait.h"

struct block_device;
struct cts_session;
struct extent_map;
struct io_threads;
struct saved_sb;
struct spbm;
struct store_map;

// Start request flags kept in cow_session.flags.
#define CHANGE_TRACKING 0x1U
#define USER_SPACE_FILE 0x4U

#define SESSION_LABEL_LEN 256
#define SESSION_PATH_LEN 4096
#define SESSION_ERROR_MSG_LEN 256

// Reasons recorded by invalidate_session; the first one a session gets stays.
#define VSK_REASON_COW_REQ_COPYING_SET_BIT "COW_REQ COPYING SET BIT"
#define VSK_REASON_COW_REQ_COWED_SET_BIT "COW_REQ COWED SET BIT"
#define VSK_REASON_COPY_BLOCK_ENDIO_COWED_SET_BIT "COPY BLOCK ENDIO COWED SET BIT"
#define VSK_REASON_VIRT_SUBMIT_COPY_BIT "VIRT SUBMIT COPY BIT"
#define VSK_REASON_VIRT_READ_BIT "VIRT READ BIT"
#define VSK_REASON_VIRT_WRITE_COW "VIRT WRITE COW"
#define VSK_REASON_VIRT_COPYING_BIT "VIRT COPYING BIT"
#define VSK_REASON_VIRT_FWC_COPY_BIT "VIRT FWC COPY BIT"
#define VSK_REASON_VIRT_FILE_SPLIT "VIRT FILE SPLIT"
#define VSK_REASON_FILE_IO_ERROR "FILE IO ERROR"
#define VSK_REASON_FILE_ERROR "FILE ERROR"
#define VSK_REASON_NO_THREADS "NO THREADS"
#define VSK_REASON_IO_THREAD_KILLED "IO THREAD KILLED"
// The store has no slot left for a chunk: it was allocated too small.
#define VSK_REASON_STORE_FULL "STORE FULL"
// The store is no longer what the session was given: truncated, made
// mutable, or a slot lies past its end.
#define VSK_REASON_STORE_CHANGED "STORE CHANGED"
// A store written through the file system it snapshots: its own writes
// would be copies for it, and a copy would wait for that file system.
#define VSK_REASON_STORE_ON_DEVICE "STORE ON SNAPSHOTTED DEVICE"
// The snapshotted disk was removed: the snapshot cannot be read any more.
#define VSK_REASON_DEVICE_GONE "DEVICE GONE"
// A write found a session it could not hold, so that session's blocks may be
// overwritten unsaved: the snapshot can no longer be trusted.
#define VSK_REASON_COW_REQ_SESSION_NODE "COW_REQ SESSION NODE"

// Texts of a session, copied whole by the commands: sizes and order are fixed.
struct session_text {
    char label[SESSION_LABEL_LEN];
    char real_device_path[SESSION_PATH_LEN];
    char backing_file[SESSION_PATH_LEN]; // "<request backing_file>.cow_vsk<slot>"
    char extra_path[SESSION_PATH_LEN];
};
static_assert(sizeof(struct session_text) == 12544);

// Freeze timings of the start.
struct snap_info {
    s64 freeze_sec; // just before the freeze .. just after it
    s64 freeze_nsec;
    s64 frozen_sec; // just before the freeze .. just after the thaw
    s64 frozen_nsec;
    s64 snapshot_time; // wall-clock seconds, read just after the freeze
};

// Wait queues of a session's blocks.
#define SESSION_BLOCK_WAIT_QUEUES 32

struct cow_session {
    u32 dev;                       // snapshotted device as requested: major << 20 | minor
    u32 disk_major;                // of the gendisk holding the device
    u32 disk_first_minor;          // of that gendisk (a partition's disk, not the partition)
    s32 session_id;                // snapshot device number 1..255; 0 until started
    u32 flags;                     // CHANGE_TRACKING, USER_SPACE_FILE
    struct io_threads *io_threads; // owned
    struct snap_info *snap_info;   // owned
    struct session_text *text;     // owned
    struct block_device *bdev;     // opened read-only; gives the session's sector range
    struct cts_session *cts;       // not owned: outlives the session
    struct saved_sb *ssb;          // one reference held
    s64 user_data;                 // from the start request, never interpreted
    atomic_t shutdown;             // non-zero once the stop began
    atomic_t error;                // non-zero once invalidated
    spinlock_t users_lock;         // guards users; irqsave
    u64 users;                     // holders a stop waits for; never below 0
    char *error_msg;               // owned, SESSION_ERROR_MSG_LEN bytes, first reason
    u32 blocks_per_chunk;          // blocks in a 128 KiB chunk of the backing store
    u32 block_size;                // bytes per block: the file system's block size
    struct spbm *copying;          // owned: a copy of the block is under way
    struct spbm *cowed;            // owned: the block's old contents are saved
    struct spbm *reading;          // owned: a snapshot read of the block is on the live device
    // Writes that wait for a block's copy or snapshot read to end, by the
    // block's hash (block_wait_queue): a bit cleared wakes the waiters of its
    // queue only, a stop or failure those of every queue.
    wait_queue_head_t block_wait[SESSION_BLOCK_WAIT_QUEUES];
    struct extent_map *em;  // owned
    struct list_head list;  // in session_list_head, guarded by session_list_lock
    struct bio_set bio_set; // 256 bios for splitting snapshot-device requests
    // The copy reads: a write's submit routine takes several while the first
    // ones wait on its submission list, so the set has a rescuer.
    struct bio_set copy_bio_set;
    // Owned: where the store lies on the snapshotted device, when it lives
    // there (command 46), else NULL. Set once before the IO thread registers,
    // read with acquire by the interception and the thread, freed with the
    // session.
    struct store_map *store_map;
    // The largest size the IO thread has seen its backing file at: a file
    // found smaller was cut under the session. The IO thread's alone.
    loff_t store_size_seen;
};

// Holds one users count of cs while the interception works on one request.
struct session_node {
    struct cow_session *cs;
    struct list_head list; // in the caller's local list
};

// A zero-filled record, or NULL. May sleep.
struct cow_session *alloc_cow_session(void);
// First listed session with this id, or NULL. Caller holds workLock. Does not sleep.
struct cow_session *get_cow_session_by_id(s32 id);

// Nodes that the interception keeps on its stack for one request, so that a
// request allocates none while session_list_lock is held; a disk with more
// sessions than slots gets its further nodes from get_session_node.
#define SESSION_NODE_SLOTS 4
struct session_node_slots {
    struct session_node node[SESSION_NODE_SLOTS];
    unsigned int used; // slots handed out, from the first
};

// Appends a node for every session that must see this write; returns how many.
// A selected session for which no node can be had is invalidated. Caller holds
// session_list_lock. May sleep (GFP_NOIO).
u64 get_cow_sessions(struct bio *bio, struct list_head *head);
// The same, taking the nodes from slots (empty at the call) while it has any.
u64 get_cow_sessions_in(struct bio *bio, struct list_head *head, struct session_node_slots *slots);
// The same without session_list_lock, for a write that may need nothing of
// the sessions: nodes from slots for every session that must see the write
// while ready() holds for each of them. False, with nothing held, as soon as
// one is not ready or the slots run out, and when no session sees the write.
// ready() runs inside an RCU read-side section and must not sleep. Does not
// sleep.
bool get_ready_cow_sessions(struct bio *bio, struct list_head *head,
                            struct session_node_slots *slots,
                            bool (*ready)(struct cow_session *, struct bio *));
// Releases every node of the list; the list is empty afterwards. Does not sleep.
void put_cow_sessions(struct list_head *head);
// The same for a list that get_cow_sessions_in filled from slots.
void put_cow_sessions_in(struct list_head *head, struct session_node_slots *slots);

// A node holding one users count of cs, or NULL (no message). The node's link
// is the caller's to insert. May sleep (GFP_NOIO).
struct session_node *get_session_node(struct cow_session *cs);
// Drops the node's users count and frees it. Does not sleep.
void put_session_node(struct session_node *node);

// Users count under users_lock. Do not sleep; callable from completion context.
// The queue where writes wait for block of cs. Does not sleep.
wait_queue_head_t *block_wait_queue(struct cow_session *cs, u64 block);
// Wakes the writes waiting for block of cs, or for any of count blocks from
// it on. Does not sleep; callable from completion context.
void wake_block_waiters(struct cow_session *cs, u64 block, u64 count);
// Wakes every write waiting for a block of cs. Does not sleep; callable from
// completion context.
void wake_all_block_waiters(struct cow_session *cs);
void inc_users(struct cow_session *cs);
void dec_users(struct cow_session *cs); // stays at 0
u64 get_users(struct cow_session *cs);

// Do not sleep.
int is_error(struct cow_session *cs);
int is_shutdown(struct cow_session *cs);
int is_valid_session(struct cow_session *cs); // neither stopping nor failed

// Marks cs failed and keeps the first reason. NULL cs does nothing. The
// reason is in place before the error count is raised. Does not sleep.
void invalidate_session(struct cow_session *cs, const char *reason);
// Fails a live session whose snapshotted disk has been removed, with its
// line: true when it did. Does not sleep; callable from completion context.
bool fail_session_if_device_gone(struct cow_session *cs);
// Copies the session's SESSION_ERROR_MSG_LEN-byte error text into out: all
// zero while the session has no error, else the whole first reason, never a
// text half written. Does not sleep.
void get_session_error(struct cow_session *cs, char *out);

// *out = end - start, nanoseconds normalised to 0..999999999; returns out's
// nanoseconds. Does not sleep.
s64 calcTimeDiff(const struct timespec64 *start, const struct timespec64 *end,
                 struct timespec64 *out);
