#include "driver/intercept/saved_sb.h"

#include "driver/control/globals.h"
#include "driver/control/log.h"
#include "platform/slab.h"

struct list_head *sb_hash;
DEFINE_SPINLOCK(sb_mapping_lock);

int init_sb_hash(void) {
    sb_hash = (struct list_head *)kzalloc(SB_HASH_SIZE * sizeof(struct list_head), GFP_KERNEL);
    if (!sb_hash) {
        vsk_err("Failed to allocate submit_bio hash, size: %lu.",
                (unsigned long)sizeof(struct list_head));
        return 1;
    }
    for (u32 i = 0; i < SB_HASH_SIZE; i++)
        INIT_LIST_HEAD(&sb_hash[i]);
    spin_lock_init(&sb_mapping_lock);
    lockdep_set_rank(&sb_mapping_lock, RANK_LEAF);
    return 0;
}

void free_sb_hash(void) {
    kfree(sb_hash);
    sb_hash = nullptr;
}
