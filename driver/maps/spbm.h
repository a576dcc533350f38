// Sparse page bitmap: one bit per block of a whole device, with memory only
// for the 32768-bit regions that hold at least one set bit.
#pragma once

#include "platform/mm.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define SPBM_BITS_PER_PAGE 32768U // one 4096-byte page, 8 bits a byte
#define SPBM_PAGE_SHIFT 15        // log2(SPBM_BITS_PER_PAGE)

struct spbm {
    spinlock_t lock;     // guards pages, spare_page, the idle region, every bitmap page; irqsave
    struct page **pages; // directory: region i's page, NULL while no bit of it is set
    struct page *spare_page; // one free page for the next region that needs one, or NULL
    u32 idle_region;         // region that keeps its page with no bit set, when has_idle
    bool has_idle;           // at most one such region: its page goes to the next one in need
    u32 page_count;          // directory entries: (bit_count >> 15) + 1
    u32 bits_per_page;       // bits per region and page: 32768
    u64 bit_count;           // valid bits are 0 .. bit_count - 1; constant
};

// A bitmap page keeps its count of set bits in its private word (page_private).

// 0 with *out set to an empty bitmap of bit_count bits; 1 when an allocation
// fails or the directory's entry count would not fit 32 bits (nothing stays
// allocated). May sleep.
int init_spbm(struct spbm **out, u64 bit_count);
// Frees every page, the directory and the record. Takes no lock: the caller
// guarantees that nobody else uses the bitmap.
void free_spbm(struct spbm *map);

// 1 done (also when the bit had the value already); 0 no page could be had or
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
