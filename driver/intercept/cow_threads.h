// SPDX-License-Identifier: GPL-2.0
// The driver's own IO threads: they never wait for room in a store queue,
// since the thread that would make it may be waiting for them.
#pragma once

#include "platform/list.h"
#include "platform/types.h"

// One registered thread, in cow_pids_list (guarded by cow_thread_lock).
struct cow_pid {
    pid_t pid; // the thread's id (current->pid), not its process id
    struct list_head link;
};

// Registers the calling thread: 0 registered now or already, 1 no memory
// (nothing changed). May sleep.
int add_cow_thread(void);
// Unregisters every entry of the calling thread. Does not sleep.
void remove_cow_thread(void);
// 1 when the calling thread is registered, else 0. Does not sleep; any context.
int is_cow_thread(void);
