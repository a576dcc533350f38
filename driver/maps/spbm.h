// SPDX-License-Identifier: GPL-2.0
// Sparse page bitmap: one bit per block of a whole device, with memory only
// for the 32768-bit regions that hold at least one set bit. A region holds a
// short sorted list of its set offsets until the list would outgrow half a
// page; then it takes a whole bitmap page.
#pragma once

#include "platform/mm.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define SPBM_BITS_PER_PAGE 32768U // one 4096-byte page, 8 bits a byte
#define SPBM_PAGE_SHIFT 15        // log2(SPBM_BITS_PER_PAGE)
#define SPBM_TABLE_ENTRIES 512U   // regions per table: one 4096-byte block of pointers
#define SPBM_TABLE_SHIFT 9        // log2(SPBM_TABLE_ENTRIES)
#define SPBM_LIST_FIRST 6U        // offsets of a region's first list: a 16-byte allocation
#define SPBM_LIST_MAX 1022U       // offsets of its largest list: 2048 bytes, half a page
#define SPBM_LIST_TAG 1UL         // low bit of a table entry that holds a list, not a page

// The set offsets of a sparse region, ascending; a kmalloc'd header of
// SPBM_LIST_BYTES(capacity) bytes followed by capacity u16 slots.
struct spbm_list {
    u16 count;
    u16 capacity;
};

#define SPBM_LIST_BYTES(capacity) (sizeof(struct spbm_list) + (size_t)(capacity) * sizeof(u16))

struct spbm {
    spinlock_t lock; // guards tables, every table, list and bitmap page, the spares, the idle
                     // region; irqsave
    // Directory: table t holds the entries of regions 512t .. 512t + 511,
    // NULL until one of them needed one; then it stays until the map is freed.
    // An entry is NULL while no bit of its region is set (unless the region is
    // idle), a list pointer with SPBM_LIST_TAG while the region is sparse, or
    // the region's bitmap page.
    void ***tables;
    struct page *spare_page;      // one free page for the next region that needs one, or NULL
    struct spbm_list *spare_list; // one free list for the next region that needs one, or NULL
    u32 idle_region;              // region that keeps its page with no bit set, when has_idle
    bool has_idle;                // at most one such region: its page goes to the next one in need
    u32 page_count;               // regions: (bit_count >> 15) + 1
    u32 table_count;              // top-level entries: page_count / 512, rounded up
    u32 bits_per_page;            // bits per region and page: 32768
    u64 bit_count;                // valid bits are 0 .. bit_count - 1; constant
};

// A bitmap page keeps its count of set bits in its private word (page_private).

// A region's table entry, or NULL. Called with map->lock held, or where
// nobody else uses the map. Does not sleep.
static inline void *spbm_region_entry(const struct spbm *map, u32 region) {
    void **table = map->tables[region >> SPBM_TABLE_SHIFT];

    return table ? table[region & (SPBM_TABLE_ENTRIES - 1)] : nullptr;
}

// The list of a sparse region, or NULL (no bit set, or the region is dense).
static inline struct spbm_list *spbm_region_list(const struct spbm *map, u32 region) {
    uintptr_t entry = (uintptr_t)spbm_region_entry(map, region);

    return (entry & SPBM_LIST_TAG) ? (struct spbm_list *)(entry & ~SPBM_LIST_TAG) : nullptr;
}

// The page of a dense region, or NULL.
static inline struct page *spbm_region_page(const struct spbm *map, u32 region) {
    uintptr_t entry = (uintptr_t)spbm_region_entry(map, region);

    return (entry & SPBM_LIST_TAG) ? nullptr : (struct page *)entry;
}

// 0 with *out set to an empty bitmap of bit_count bits, with its top-level
// directory only (tables and pages come as bits are set); 1 when an allocation
// fails or the directory's entry count would not fit 32 bits (nothing stays
// allocated). May sleep.
int init_spbm(struct spbm **out, u64 bit_count);
// Frees every list and page, the directory and the record. Takes no lock: the
// caller guarantees that nobody else uses the bitmap.
void free_spbm(struct spbm *map);

// 1 done (also when the bit had the value already); 0 no list, page or table
// could be had or a page had no address; -1 bit out of range. Does not sleep
// in a context that may not sleep (see _spbm_set_bit); may sleep otherwise.
int spbm_set_bit(struct spbm *map, u64 bit);
int spbm_unset_bit(struct spbm *map, u64 bit);
int _spbm_set_bit(struct spbm *map, int set, u64 bit);

// What a set prepares with the lock released, for the locked step to attach;
// the locked step hands back in retired a list it replaced or emptied.
struct spbm_prep {
    struct page *page;
    struct spbm_list *list;
    struct spbm_list *retired;
};

// The locked step of a set or clear; called with map->lock held. A set that
// needs a list or page the region lacks takes it from *prep, and returns 0
// when *prep has none that fits. Does not sleep.
int __spbm_set_bit(struct spbm *map, int set, u64 bit, struct spbm_prep *prep);

// 1 set, 0 clear (also without a page address), -1 out of range.
// Does not sleep.
int spbm_check_bit(struct spbm *map, u64 bit);
