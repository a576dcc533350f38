// SPDX-License-Identifier: GPL-2.0
// Change records: one per recorded write, queued for the change-tracking agent.
#pragma once

#include "driver/common/abi.h"
#include "platform/bio.h"
#include "platform/list.h"
#include "platform/moduleparam.h"
#include "platform/types.h"

struct cts_session;

struct change_record {
    u64 major;
    u64 minor;
    u64 sector;  // first sector, relative to the written device
    u64 sectors; // 512-byte sectors written, rounded up
    struct cts_session *cts;
    struct list_head link; // in record_list, guarded by record_list_lock
};
static_assert(sizeof(struct change_record) == 56);

#define RECORD_CACHE_NAME "tkr_record_cache"

// Records the write bio for cts (NULL does nothing); origin 0 a write of the
// tracked device's disk, recorded for the part that lies on the device, 1 a
// write of a snapshot device. Does not sleep.
void record_change(struct cts_session *cts, struct bio *bio, int origin);
// Records queued for the agent before change tracking fails; 0 (the
// default) sizes the bound to the memory.
MODULE_PARAM_UINT(max_change_records);
// How many records may be queued: the module parameter max_change_records,
// or when it is 0 a 64th of the memory's worth of records, at least 65536.
// A write that finds the queue at the bound discards it and fails the
// tracking of every session whose records were in it. Does not sleep.
int change_record_bound(void);
// Retrievals into a kernel array of req->count entries: records taken. May sleep.
int ioctl_get_changed_records(struct crr *req, struct cru_entry *entries);
int ioctl_get_changed_records_v2(struct crr *req, struct cru_entry_v2 *entries);
// Commands 29, 42 (records returned or -1) and 30 (0).
int handle_ioctlGetChangedRecords(unsigned long arg);
int handle_ioctlGetChangedRecordsV2(unsigned long arg);
int handle_ioctlUnblockChangeRecords(unsigned long arg);

// Discards every queued record and marks the sessions they belong to failed;
// wakes any waiting reader. Process context.
void safe_flush_changed_records(void);
// Discards every queued record at shutdown, after the sessions are gone.
void shutdown_flush_changed_recores(void);
