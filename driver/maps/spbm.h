// SPDX-License-Identifier: GPL-2.0
// Sparse page bitmap: one bit per block of a whole device, with memory only
// for the 32768-bit regions that hold at least one set bit.
#pragma once

#include "platform/mm.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define SPBM_BITS_PER_PAGE 32768U // one 4096-byte page, 8 bits a byte
#define SPBM_PAGE_SHIFT 15        // log2(SPBM_BITS_PER_PAGE)
#define SPBM_TABLE_ENTRIES 512U   // regions per table: one 4096-byte block of pointers
#define SPBM_TABLE_SHIFT 9        // log2(SPBM_TABLE_ENTRIES)

struct spbm {
    spinlock_t lock; // guards tables, every table and bitmap page, spare_page, the idle region;
                     // irqsave
    // Directory: table t holds the pages of regions 512t .. 512t + 511, NULL
    // until one of them needed a page; then it stays until the map is freed.
    // A region's page is NULL while no bit of it is set, unless it is idle.
    struct page ***tables;
    struct page *spare_page; // one free page for the next region that needs one, or NULL
    u32 idle_region;         // region that keeps its page with no bit set, when has_idle
    bool has_idle;           // at most one such region: its page goes to the next one in need
    u32 page_count;          // regions: (bit_count >> 15) + 1
    u32 table_count;         // top-level entries: page_count / 512, rounded up
    u32 bits_per_page;       // bits per region and page: 32768
    u64 bit_count;           // valid bits are 0 .. bit_count - 1; constant
};

// A bitmap page keeps its count of set bits in its private word (page_private).

// The page of a region, or NULL. Called with map->lock held, or where nobody
// else uses the map. Does not sleep.
static inline struct page *spbm_region_page(const struct spbm *map, u32 region) {
    struct page **table = map->tables[region >> SPBM_TABLE_SHIFT];

    return table ? table[region & (SPBM_TABLE_ENTRIES - 1)] : nullptr;
}

// 0 with *out set to an empty bitmap of bit_count bits, with its top-level
// directory only (tables and pages come as bits are set); 1 when an allocation
// fails or the directory's entry count would not fit 32 bits (nothing stays
// allocated). May sleep.
int init_spbm(struct spbm **out, u64 bit_count);
// Frees every page, the directory and the record. Takes no lock: the caller
// guarantees that nobody else uses the bitmap.
void free_spbm(struct spbm *map);

// 1 done (also when the bit had the value already); 0 no page or table could be had or
// a page had no address; -1 bit out of range. Does not sleep in a context
// that may not sleep (see _spbm_set_bit); may sleep otherwise.
int spbm_set_bit(struct spbm *map, u64 bit);
int spbm_unset_bit(struct spbm *map, u64 bit);
int _spbm_set_bit(struct spbm *map, int set, u64 bit);
// The locked step of a set or clear; called with map->lock held. *candidate
// is a prepared page (or NULL) that a set may attach, and where a clear hands
// back a detached page that cannot become the spare. Does not sleep.
int __spbm_set_bit(struct spbm *map, int set, u64 bit, struct page **candidate);

// 1 set, 0 clear (also without a page or page address), -1 out of range.
// Does not sleep.
int spbm_check_bit(struct spbm *map, u64 bit);
