// Change records: one per recorded write, queued for the change-tracking agent.
#pragma once

#include "platform/list.h"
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

// Discards every queued record and marks the sessions they belong to failed;
// wakes any waiting reader. Process context.
void safe_flush_changed_records(void);
// Discards every queued record at shutdown, after the sessions are gone.
void shutdown_flush_changed_recores(void);
