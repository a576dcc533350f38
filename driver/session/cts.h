// Change-tracking sessions: they outlive snapshot sessions and record every
// write of their device until the driver unloads.
#pragma once

#include "platform/atomic.h"
#include "platform/list.h"
#include "platform/types.h"

struct saved_sb;

struct cts_session {
    u32 dev;
    u32 disk_major;
    u32 disk_first_minor;
    u64 start_sect;
    u64 nr_sects;
    s32 error; // 1: the recorded changes are incomplete
    s32 started;
    atomic_t mapped;
    struct saved_sb *ssb;
    struct list_head list; // in ct_list_head, guarded by session_list_lock
};

// Marks the change tracking of every listed snapshot session failed.
void clear_all_cts(void);
// Ends every change-tracking session at unload. Takes session_list_lock.
void stop_all_cts(void);
