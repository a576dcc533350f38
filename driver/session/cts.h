// SPDX-License-Identifier: GPL-2.0
// Change-tracking sessions: they outlive snapshot sessions and record every
// write of their device until the driver unloads.
#pragma once

#include "platform/atomic.h"
#include "platform/bio.h"
#include "platform/list.h"
#include "platform/types.h"

struct cow_session;
struct saved_sb;

struct cts_session {
    u32 dev;               // major << 20 | minor of the session that created it
    u32 disk_major;        // of the device's disk
    u32 disk_first_minor;  // of the device's disk
    u64 start_sect;        // first sector of the tracked device on its disk
    u64 nr_sects;          // length of the tracked device, sectors
    s32 error;             // 1: the recorded changes are incomplete
    s32 started;           // 1 once on ct_list_head
    atomic_t mapped;       // 1 while it holds its own mapping on ssb
    struct saved_sb *ssb;  // one reference held
    struct list_head list; // in ct_list_head, guarded by session_list_lock
};

// Zero-filled record or NULL. May sleep.
struct cts_session *alloc_cts_session(void);
// Fills cts from the session and its device. Does not sleep.
void populate_cts_cs(struct cow_session *cs, struct cts_session *cts);
// The CTS of the session's device, or NULL. Caller holds workLock.
struct cts_session *get_cts_session_cs(struct cow_session *cs);
// The first CTS that records this write, or NULL: a trusted one of the
// write's disk whose extent holds part of the write. Every one of them records
// it (a whole disk and its partition both, say); next_cts_session_bio gives
// the one after `after`. Caller holds session_list_lock, or is inside an RCU
// read-side section (a CTS then stays until the unload, which waits for the
// writes inside the interception). Does not sleep.
struct cts_session *get_cts_session_bio(struct bio *bio);
struct cts_session *next_cts_session_bio(struct bio *bio, struct cts_session *after);
// Lists cts once. Caller holds session_list_lock.
void start_cts(struct cts_session *cts);
void cts_set_error(struct cts_session *cts);   // logs; NULL does nothing. Does not sleep.
void cts_clear_error(struct cts_session *cts); // NULL does nothing
// Take session_list_lock; process context.
int any_cts_has_error(void);
void error_all_cts(void);
// Marks the change tracking of every listed snapshot session failed.
void clear_all_cts(void);
// Ending every change-tracking session at unload, in two steps: the sessions
// leave the list for `ending` and are unmapped, then (once the caller has
// discarded the records still queued, which name them) freed. Caller holds
// workLock and not session_list_lock. May sleep.
void unmap_all_cts(struct list_head *ending);
void free_unmapped_cts(struct list_head *ending);
// 1 when the calling task's command name begins with "tkr". Does not sleep.
int is_tkr_process(void);

// Command 36: every started CTS into the error state; 0.
int handle_ioctlErrorCTS(unsigned long arg);
