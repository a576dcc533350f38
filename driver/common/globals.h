// SPDX-License-Identifier: GPL-2.0
// Module-wide state shared by every area of the driver.
//
// Lock order: workLock before session_list_lock before the leaf spin locks
// (a bitmap's lock, cow_thread_lock, record_list_lock, a session's users_lock,
// sb_mapping_lock). A holder of session_list_lock never takes workLock.
#pragma once

#include "platform/atomic.h"
#include "platform/list.h"
#include "platform/semaphore.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/wait.h"

#define COW_MAJOR 120 // control device
#define COW_MINORS 256
#define COW_DEVICE_NAME "vskdriver"
#define VSK_MAX_SESSIONS 16

// Ranks checked by the platform on every acquisition; they encode the order above.
enum vsk_lock_rank {
    RANK_WORK_LOCK = 10,
    RANK_SESSION_LIST_LOCK = 20,
    RANK_SESSION_WORK_LOCK = 25,
    RANK_LEAF = 30,
};

extern atomic_t users; // open handles of the control device
// Set once a request found no routine to go to past the interception and was logged.
extern atomic_t unrouted_logged;
extern int shutdown_requested; // guarded by workLock; set by vsk_unload, cleared when a resting
                               // table keeps the module
extern int session_count;      // started sessions; guarded by workLock
extern struct semaphore workLock;
extern struct semaphore session_list_lock; // guards session_list_head and ct_list_head
extern struct semaphore session_work_lock; // an IO thread's final emptiness test
extern struct list_head session_list_head; // started sessions, oldest first

extern spinlock_t cow_thread_lock; // guards cow_pids_list
extern struct list_head cow_pids_list;

extern struct list_head record_list; // queued change records
extern spinlock_t record_list_lock;  // guards record_list; interrupt-safe
extern atomic_t record_list_lenght;
extern atomic_t record_list_unblock;
extern wait_queue_head_t record_list_wait_queue;
extern struct kmem_cache *record_cache;

extern struct list_head ct_list_head; // change-tracking sessions; session_list_lock

int vsk_init(void);
void vsk_exit(void);
int vsk_unload(void);
// A table of the driver left in a disk holds the module, and so does a
// change-tracking session's mapping. For a caller that knows no submitter of
// the driver's disks is on its way to their tables (the model machine's
// teardown, the tests): ends the change tracking and takes the resting tables
// back, so that the module can be removed. May sleep. Caller holds no driver lock.
void release_interception(void);
