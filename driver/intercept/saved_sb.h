// Saved submit_bio containers: one per intercepted disk, found through sb_hash.
#pragma once

#include "platform/list.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define SB_HASH_BITS 12
#define SB_HASH_SIZE (1U << SB_HASH_BITS)

extern struct list_head *sb_hash; // SB_HASH_SIZE buckets; guarded by sb_mapping_lock
extern spinlock_t sb_mapping_lock;

// Allocates the empty table. 0 on success, 1 on failure (logged).
int init_sb_hash(void);
// Frees the table if there is one and forgets it, so a second call does nothing.
void free_sb_hash(void);
