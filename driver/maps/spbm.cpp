// SPDX-License-Identifier: GPL-2.0
#include "driver/maps/spbm.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "platform/context.h"
#include "platform/slab.h"
#include "platform/string.h"

// Every write tests its blocks here under session_list_lock: a region has a
// fixed size (bits_per_page is always SPBM_BITS_PER_PAGE), so a bit's region
// and offset come from a shift and a mask instead of two divisions.
static u32 spbm_region(u64 bit) {
    return (u32)(bit >> SPBM_PAGE_SHIFT);
}

static u32 spbm_offset(u64 bit) {
    return (u32)(bit & (SPBM_BITS_PER_PAGE - 1));
}

int init_spbm(struct spbm **out, u64 bit_count) {
    struct spbm *map;
    u32 page_count, table_count;

    // A directory whose entry count does not fit page_count would wrap into
    // a short one, and bits beyond it would index past its end.
    if ((bit_count >> SPBM_PAGE_SHIFT) >= U32_MAX)
        return 1;
    map = (struct spbm *)kzalloc(sizeof(*map), GFP_KERNEL);
    if (!map)
        return 1;
    // One entry too many when bit_count is a multiple of 32768; it stays NULL.
    page_count = (u32)(bit_count >> SPBM_PAGE_SHIFT) + 1;
    // Only the top level is made now, 1/512 of the regions' entries: a start
    // of a large device zeroes little; tables come with their first page.
    table_count = (u32)(((u64)page_count + SPBM_TABLE_ENTRIES - 1) >> SPBM_TABLE_SHIFT);
    map->tables =
        (struct page ***)kzalloc((size_t)table_count * sizeof(struct page **), GFP_KERNEL);
    if (!map->tables)
        goto out_map;

    spin_lock_init(&map->lock);
    lockdep_set_rank(&map->lock, RANK_LEAF);
    map->page_count = page_count;
    map->table_count = table_count;
    map->bits_per_page = SPBM_BITS_PER_PAGE;
    map->bit_count = bit_count;
    map->spare_page = nullptr;
    map->has_idle = false;
    *out = map;
    return 0;

out_map:
    kfree(map);
    return 1;
}

void free_spbm(struct spbm *map) {
    u32 t, i;

    for (t = 0; t < map->table_count; t++) {
        struct page **table = map->tables[t];

        if (!table)
            continue;
        for (i = 0; i < SPBM_TABLE_ENTRIES; i++) {
            if (table[i])
                __free_page(table[i]);
        }
        kfree(table);
    }
    if (map->spare_page)
        __free_page(map->spare_page);
    kfree(map->tables);
    kfree(map);
}

// Where a bit's region keeps its page: its table's entry, or NULL while the
// table has not been made. Called with map->lock held. Does not sleep.
static struct page **spbm_entry(struct spbm *map, u32 region) {
    struct page **table = map->tables[region >> SPBM_TABLE_SHIFT];

    return table ? &table[region & (SPBM_TABLE_ENTRIES - 1)] : nullptr;
}

// The allocation flags of a set's page or table. Block-IO completion handlers
// mark blocks as saved, and they may not sleep, nor may a caller holding a
// spin lock: there the allocation must not enter reclaim, so it draws on the
// atomic reserves instead. Everywhere else it may reclaim, but issue no IO:
// the callers are submit routines, whose own bios go out only after they
// return, and the IO threads that those wait for.
static gfp_t spbm_gfp(void) {
    if (in_atomic() || irqs_disabled())
        return GFP_ATOMIC | __GFP_NOWARN;
    return GFP_NOIO | __GFP_NOWARN;
}

// A fresh page for a set. A failure is the caller's to report. Does not sleep
// in atomic context.
static struct page *spbm_alloc_page(void) {
    struct page *page = alloc_page(spbm_gfp());

    if (page)
        set_page_private(page, 0);
    return page;
}

// A free page for a region that has none, under map->lock: the spare, else
// the idle region's page (all its bits are clear), else NULL. Does not sleep.
static struct page *spbm_take_free_page(struct spbm *map) {
    struct page *page = map->spare_page;
    struct page **entry;

    if (page) {
        map->spare_page = nullptr;
        return page;
    }
    if (!map->has_idle)
        return nullptr;
    entry = spbm_entry(map, map->idle_region);
    page = *entry;
    *entry = nullptr;
    map->has_idle = false;
    return page;
}

// A zeroed table of region entries, made like a page for the same callers.
// Does not sleep in atomic context.
static struct page **spbm_alloc_table(void) {
    return (struct page **)kzalloc(SPBM_TABLE_ENTRIES * sizeof(struct page *), spbm_gfp());
}

// Makes the table of a region that has none. Called with map->lock held
// (irqs saved in *flags); drops it while allocating. 0 when no table could be
// had. Does not sleep in atomic context.
static int spbm_make_table(struct spbm *map, u32 region, unsigned long *flags) {
    struct page **table;
    u32 t = region >> SPBM_TABLE_SHIFT;

    spin_unlock_irqrestore(&map->lock, *flags);
    table = spbm_alloc_table();
    spin_lock_irqsave(&map->lock, *flags);
    if (map->tables[t]) {
        // Made meanwhile by another set. Tables stay until the map is freed.
        kfree(table);
        return 1;
    }
    if (!table)
        return 0;
    map->tables[t] = table;
    return 1;
}

int _spbm_set_bit(struct spbm *map, int set, u64 bit) {
    struct page *candidate = nullptr;
    unsigned long flags;
    int ret;

    spin_lock_irqsave(&map->lock, flags);
    // A set into a region without a page prepares one (and the region's
    // table) before it takes the region, so that nothing is ever allocated
    // under the lock.
    if (set && bit < map->bit_count && !spbm_entry(map, spbm_region(bit)) &&
        !spbm_make_table(map, spbm_region(bit), &flags)) {
        spin_unlock_irqrestore(&map->lock, flags);
        vsk_err("SET BIT ALLOC PAGE FAILURE");
        return 0;
    }
    if (set && bit < map->bit_count && !*spbm_entry(map, spbm_region(bit))) {
        candidate = spbm_take_free_page(map);
        if (!candidate) {
            spin_unlock_irqrestore(&map->lock, flags);
            candidate = spbm_alloc_page();
            if (!candidate) {
                vsk_err("SET BIT ALLOC PAGE FAILURE");
                return 0;
            }
            spin_lock_irqsave(&map->lock, flags);
        }
    }

    ret = __spbm_set_bit(map, set, bit, &candidate);

    // Whatever is left in the slot becomes the spare, unless there is one.
    if (map->spare_page) {
        spin_unlock_irqrestore(&map->lock, flags);
        if (candidate)
            __free_page(candidate);
        return ret;
    }
    map->spare_page = candidate;
    spin_unlock_irqrestore(&map->lock, flags);
    return ret;
}

int spbm_set_bit(struct spbm *map, u64 bit) {
    return _spbm_set_bit(map, 1, bit);
}

int spbm_unset_bit(struct spbm *map, u64 bit) {
    return _spbm_set_bit(map, 0, bit);
}

// Attaches the candidate page to an empty region, zeroed. The candidate stays
// in its slot when it has no address, so the directory never holds a page
// that is neither counted nor the idle one. Returns the page's address or
// NULL. Does not sleep.
static u8 *spbm_attach_page(struct spbm *map, u32 region, struct page **candidate) {
    u8 *addr;

    if (!*candidate)
        return nullptr;
    addr = (u8 *)page_address(*candidate);
    if (!addr)
        return nullptr;
    memset(addr, 0, PAGE_SIZE);
    set_page_private(*candidate, 0);
    *spbm_entry(map, region) = *candidate;
    *candidate = nullptr;
    return addr;
}

// A region's page leaves the directory and becomes the spare, or goes back
// through the slot to be freed. Does not sleep.
static void spbm_detach_page(struct spbm *map, u32 region, struct page **candidate) {
    struct page **entry = spbm_entry(map, region);
    struct page *page = *entry;

    *entry = nullptr;
    if (!map->spare_page)
        map->spare_page = page;
    else
        *candidate = page;
}

// A region's last bit is gone: it keeps its page as the idle one, and the
// page idle before leaves. A bit set and cleared again and again, as a read
// in flight holds one, then moves no page. Does not sleep.
static void spbm_park_page(struct spbm *map, u32 region, struct page **candidate) {
    if (map->has_idle)
        spbm_detach_page(map, map->idle_region, candidate);
    map->idle_region = region;
    map->has_idle = true;
}

int __spbm_set_bit(struct spbm *map, int set, u64 bit, struct page **candidate) {
    struct page **entry;
    struct page *page;
    u32 region, offset;
    u8 *addr, mask;

    if (bit >= map->bit_count) {
        vsk_err("SET BIT OUT OF RANGE %llu >=  %llu", (unsigned long long)bit,
                (unsigned long long)map->bit_count);
        return -1;
    }
    region = spbm_region(bit);
    offset = spbm_offset(bit);
    entry = spbm_entry(map, region);
    page = entry ? *entry : nullptr;

    if (!page && !set)
        return 1; // clear already, and nothing to allocate for it
    if (!page)
        addr = entry ? spbm_attach_page(map, region, candidate) : nullptr;
    else
        addr = (u8 *)page_address(page);
    if (!addr) {
        vsk_err("page_address has failed us!");
        vsk_err("SET BIT HAD ERROR!");
        return 0;
    }
    page = *entry;
    mask = (u8)(1U << (offset % 8));

    if (set) {
        if (map->has_idle && map->idle_region == region)
            map->has_idle = false;
        if (!(addr[offset / 8] & mask)) {
            addr[offset / 8] |= mask;
            set_page_private(page, page_private(page) + 1);
        }
        return 1;
    }
    if (addr[offset / 8] & mask) {
        addr[offset / 8] &= (u8)~mask;
        set_page_private(page, page_private(page) - 1);
        if (page_private(page) == 0)
            spbm_park_page(map, region, candidate);
    }
    return 1;
}

int spbm_check_bit(struct spbm *map, u64 bit) {
    struct page *page;
    unsigned long flags;
    u32 offset;
    u8 *addr;
    int ret = 0;

    if (bit >= map->bit_count) {
        vsk_err("SET BIT OUT OF RANGE %llu >=  %llu", (unsigned long long)bit,
                (unsigned long long)map->bit_count);
        return -1;
    }
    offset = spbm_offset(bit);

    spin_lock_irqsave(&map->lock, flags);
    page = spbm_region_page(map, spbm_region(bit));
    if (!page)
        goto out;
    addr = (u8 *)page_address(page);
    if (!addr) {
        vsk_err("FAILED TO GET PAGE PTR!");
        goto out;
    }
    ret = (addr[offset / 8] >> (offset % 8)) & 1;
out:
    spin_unlock_irqrestore(&map->lock, flags);
    return ret;
}
