/* SPDX-License-Identifier: GPL-2.0 */
// Work items run later by the kernel's shared worker (system_wq), in process
// context: for what a caller cannot do where it is (a block device's release
// runs under the disk's open lock, which deleting that disk takes).
#pragma once

#include "platform/atomic.h"
#include "platform/list.h"

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
    atomic_t pending;       // queued and not yet taken by the worker
    struct list_head entry; // in the worker's queue while pending
    work_func_t func;
};

void INIT_WORK(struct work_struct *work, work_func_t func);
// Queues work unless it is pending already: true when it was queued. Does not
// sleep; callable from any context.
bool schedule_work(struct work_struct *work);
// Waits until work is neither pending nor running: true when it had to wait.
// May sleep; never from work itself.
bool flush_work(struct work_struct *work);
// Takes work off the queue when pending and waits for a run in progress:
// true when it was pending. May sleep; never from work itself.
bool cancel_work_sync(struct work_struct *work);
