// SPDX-License-Identifier: GPL-2.0
// The life of a snapshot session: creation from a start request, the start
// under a frozen file system, the stop that undoes the start and waits for
// every holder, and the release of the record.
//
// All four run under workLock, so no other start or stop interleaves with them.
#pragma once

#include "platform/types.h"

struct cow_session;
struct snapshot_request;

// A session stores its backing file name as the request's base, this suffix
// and its snapshot slot number.
#define SESSION_BACKING_FILE_SUFFIX ".cow_vsk"

// A created session (not listed, session_id 0) with everything it owns, or
// NULL after a log line with nothing left allocated or open. May sleep.
struct cow_session *new_cow_session(const struct snapshot_request *req);

// Syncs, freezes, intercepts, lists, thaws and creates the snapshot device.
// 0 started (session_id 1..255); 1, or the error of the freeze or the thaw,
// when it failed, having given back what it installed. May sleep.
int start_cow_session(struct cow_session *cs);

// Marks the session stopping, removes its snapshot device, gives the
// interception back, ends its IO thread, waits until no holder is left and
// fails what is still queued. 0, or 1 when the interception could not be
// given back. The session stays wherever it is listed. May sleep.
int stop_cow_session(struct cow_session *cs);

// Frees the record and everything it owns; a change-tracking session that
// was never started goes with it. The caller has unlinked it. May sleep.
void put_cow_session(struct cow_session *cs);
