// SPDX-License-Identifier: GPL-2.0
// Commands that start and stop snapshot sessions and make sure their IO
// thread runs.
#pragma once

#include "platform/types.h"

struct cow_session;
struct snapshot_request;

#define VSK_STOP_ATTEMPTS 5
#define VSK_STOP_RETRY_MS 1000
#define VSK_THREAD_WAIT_MS 30000

// Command 38: 0 started, -1 otherwise. May sleep.
int handle_ioctlStartVK2(unsigned long arg);
// The started session of req, or NULL; req gets the reply fields of a start.
// Caller holds workLock (the start command keeps it across its reply). May sleep.
struct cow_session *ioctl_start_vsk_session(struct snapshot_request *req);

// Command 22: 0 stopped or no such session, -1 otherwise. May sleep.
int handle_ioctlStopVK(unsigned long arg);
// 0 stopped or no such session, 1 refused (interrupted, or the snapshot
// device stays in use). Takes workLock. May sleep.
int ioctl_stop_vsk_session(struct snapshot_request *req);
// The same with workLock held by the caller, who keeps it throughout. May sleep.
int stop_vsk_session_locked(struct snapshot_request *req);
// Stops every listed session; called with workLock held.
// 0 when all were stopped, 1 when one could not be stopped. May sleep.
int stop_all_vsk_sessions(void);
// The stops that the last ordinary close of a snapshot device completes
// (sessions without an IO thread whose stop its openers refused): set up at
// load; queued by that close (does not sleep, runs the stops in the shared
// worker); cancelled, waiting for a run under way, before the module goes
// (may sleep, no driver lock held).
void init_closed_session_stops(void);
void schedule_closed_session_stops(void);
void cancel_closed_session_stops(void);
// Flushes and deletes the disk of snapshot device (major, minor), retrying
// while it is open: 0 its disk is gone, 1 still in use after every attempt.
// May sleep (about 5 s when refused).
int bdev_stop_wait_flush(int major, int minor);

// Command 40: 0 the session's IO thread registered, -1 otherwise. May sleep.
int handle_ioctlThreadWaitTimeout(unsigned long arg);
// Command 41: 0 nothing done, -1 the session was shut down or on failure. May sleep.
int handle_ioctlNoThreadShutdown(unsigned long arg);
// Command 37: reads its record and discards it; always 1. May sleep.
int handle_SetCowFile(unsigned long arg);
