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
    map->tables = (void ***)kzalloc((size_t)table_count * sizeof(void **), GFP_KERNEL);
    if (!map->tables)
        goto out_map;

    spin_lock_init(&map->lock);
    lockdep_set_rank(&map->lock, RANK_LEAF);
    map->page_count = page_count;
    map->table_count = table_count;
    map->bits_per_page = SPBM_BITS_PER_PAGE;
    map->bit_count = bit_count;
    map->spare_page = nullptr;
    map->spare_list = nullptr;
    map->has_idle = false;
    *out = map;
    return 0;

out_map:
    kfree(map);
    return 1;
}

static bool spbm_is_list(const void *entry) {
    return ((uintptr_t)entry & SPBM_LIST_TAG) != 0;
}

static struct spbm_list *spbm_list_of(void *entry) {
    return (struct spbm_list *)((uintptr_t)entry & ~SPBM_LIST_TAG);
}

static void *spbm_list_entry(struct spbm_list *list) {
    return (void *)((uintptr_t)list | SPBM_LIST_TAG);
}

static u16 *spbm_offsets(struct spbm_list *list) {
    return (u16 *)(list + 1);
}

void free_spbm(struct spbm *map) {
    u32 t, i;

    for (t = 0; t < map->table_count; t++) {
        void **table = map->tables[t];

        if (!table)
            continue;
        for (i = 0; i < SPBM_TABLE_ENTRIES; i++) {
            if (spbm_is_list(table[i]))
                kfree(spbm_list_of(table[i]));
            else if (table[i])
                __free_page((struct page *)table[i]);
        }
        kfree(table);
    }
    if (map->spare_page)
        __free_page(map->spare_page);
    kfree(map->spare_list);
    kfree(map->tables);
    kfree(map);
}

// Where a bit's region keeps its entry: its table's slot, or NULL while the
// table has not been made. Called with map->lock held. Does not sleep.
static void **spbm_entry(struct spbm *map, u32 region) {
    void **table = map->tables[region >> SPBM_TABLE_SHIFT];

    return table ? &table[region & (SPBM_TABLE_ENTRIES - 1)] : nullptr;
}

// The allocation flags of a set's list, page or table. Block-IO completion
// handlers mark blocks as saved, and they may not sleep, nor may a caller
// holding a spin lock: there the allocation must not enter reclaim, so it
// draws on the atomic reserves instead. Everywhere else it may reclaim, but
// issue no IO: the callers are submit routines, whose own bios go out only
// after they return, and the IO threads that those wait for.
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

// An empty list of capacity offsets, made like a page. Does not sleep in
// atomic context.
static struct spbm_list *spbm_alloc_list(u32 capacity) {
    struct spbm_list *list = (struct spbm_list *)kmalloc(SPBM_LIST_BYTES(capacity), spbm_gfp());

    if (list) {
        list->count = 0;
        list->capacity = (u16)capacity;
    }
    return list;
}

// A free page for a region that has none, under map->lock: the spare, else
// the idle region's page (all its bits are clear), else NULL. Does not sleep.
static struct page *spbm_take_free_page(struct spbm *map) {
    struct page *page = map->spare_page;
    void **entry;

    if (page) {
        map->spare_page = nullptr;
        return page;
    }
    if (!map->has_idle)
        return nullptr;
    entry = spbm_entry(map, map->idle_region);
    page = (struct page *)*entry;
    *entry = nullptr;
    map->has_idle = false;
    return page;
}

// A zeroed table of region entries, made like a page for the same callers.
// Does not sleep in atomic context.
static void **spbm_alloc_table(void) {
    return (void **)kzalloc(SPBM_TABLE_ENTRIES * sizeof(void *), spbm_gfp());
}

// Makes the table of a region that has none. Called with map->lock held
// (irqs saved in *flags); drops it while allocating. 0 when no table could be
// had. Does not sleep in atomic context.
static int spbm_make_table(struct spbm *map, u32 region, unsigned long *flags) {
    void **table;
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

// Where offset is, or would go, in a list; *found tells which. Every write
// tests its blocks, so the search halves without a branch to mispredict.
// Does not sleep.
static u32 spbm_list_find(struct spbm_list *list, u16 offset, bool *found) {
    const u16 *offsets = spbm_offsets(list);
    u32 pos = 0, len = list->count;

    if (!len) {
        *found = false;
        return 0;
    }
    while (len > 1) {
        u32 half = len / 2;

        pos = offsets[pos + half - 1] < offset ? pos + half : pos;
        len -= half;
    }
    pos += offsets[pos] < offset;
    *found = pos < list->count && offsets[pos] == offset;
    return pos;
}

#define SPBM_NEED_PAGE U32_MAX

// What a set of bit needs that its region lacks, called with map->lock held
// and the region's table made: 0 nothing, a list's capacity, or
// SPBM_NEED_PAGE. Lists double (in bytes) up to SPBM_LIST_MAX offsets; past
// that the region is dense enough for a page. Does not sleep.
static u32 spbm_need(struct spbm *map, u64 bit) {
    void *entry = *spbm_entry(map, spbm_region(bit));
    struct spbm_list *list;
    bool found;

    if (!entry)
        return SPBM_LIST_FIRST;
    if (!spbm_is_list(entry))
        return 0;
    list = spbm_list_of(entry);
    if (list->count < list->capacity)
        return 0;
    spbm_list_find(list, (u16)spbm_offset(bit), &found);
    if (found)
        return 0;
    if (list->capacity >= SPBM_LIST_MAX)
        return SPBM_NEED_PAGE;
    return (u32)(SPBM_LIST_BYTES(list->capacity) * 2 - sizeof(struct spbm_list)) / sizeof(u16);
}

static bool spbm_prep_fits(const struct spbm_prep *prep, u32 need) {
    if (!need)
        return true;
    if (need == SPBM_NEED_PAGE)
        return prep->page != nullptr;
    return prep->list && prep->list->capacity >= need;
}

// Fills *prep for need from the bitmap's own spares, under map->lock.
// false when it has none that fits. Does not sleep.
static bool spbm_take_spare(struct spbm *map, struct spbm_prep *prep, u32 need) {
    if (need == SPBM_NEED_PAGE) {
        prep->page = spbm_take_free_page(map);
        return prep->page != nullptr;
    }
    if (!map->spare_list || map->spare_list->capacity < need)
        return false;
    kfree(prep->list); // prepared too small: the region grew meanwhile; kfree does not sleep
    prep->list = map->spare_list;
    map->spare_list = nullptr;
    return true;
}

// Allocates for need with the lock released. false when nothing could be had.
static bool spbm_alloc_prep(struct spbm_prep *prep, u32 need) {
    if (need == SPBM_NEED_PAGE) {
        prep->page = spbm_alloc_page();
        return prep->page != nullptr;
    }
    kfree(prep->list);
    prep->list = spbm_alloc_list(need);
    return prep->list != nullptr;
}

// What the step left over becomes a spare where the slot is free, under
// map->lock; the rest is freed by spbm_free_prep once the lock is dropped.
static void spbm_keep_spares(struct spbm *map, struct spbm_prep *prep) {
    if (prep->page && !map->spare_page) {
        map->spare_page = prep->page;
        prep->page = nullptr;
    }
    if (prep->list && !map->spare_list) {
        map->spare_list = prep->list;
        prep->list = nullptr;
    }
    if (prep->retired && !map->spare_list) {
        map->spare_list = prep->retired;
        prep->retired = nullptr;
    }
}

static void spbm_free_prep(struct spbm_prep *prep) {
    if (prep->page)
        __free_page(prep->page);
    if (prep->list)
        kfree(prep->list);
    if (prep->retired)
        kfree(prep->retired);
}

int _spbm_set_bit(struct spbm *map, int set, u64 bit) {
    struct spbm_prep prep = {nullptr, nullptr, nullptr};
    unsigned long flags;
    u32 need;
    int ret;

    spin_lock_irqsave(&map->lock, flags);
    // A set prepares what its region lacks (and the region's table) before it
    // takes the region, so that nothing is ever allocated under the lock. The
    // region is looked at afresh after each allocation: another set may have
    // grown it meanwhile.
    if (set && bit < map->bit_count && !spbm_entry(map, spbm_region(bit)) &&
        !spbm_make_table(map, spbm_region(bit), &flags)) {
        spin_unlock_irqrestore(&map->lock, flags);
        vsk_err("SET BIT ALLOC PAGE FAILURE");
        return 0;
    }
    while (set && bit < map->bit_count && !spbm_prep_fits(&prep, need = spbm_need(map, bit)) &&
           !spbm_take_spare(map, &prep, need)) {
        spin_unlock_irqrestore(&map->lock, flags);
        if (!spbm_alloc_prep(&prep, need)) {
            spbm_free_prep(&prep);
            vsk_err("SET BIT ALLOC PAGE FAILURE");
            return 0;
        }
        spin_lock_irqsave(&map->lock, flags);
    }

    ret = __spbm_set_bit(map, set, bit, &prep);
    spbm_keep_spares(map, &prep);
    spin_unlock_irqrestore(&map->lock, flags);
    spbm_free_prep(&prep);
    return ret;
}

int spbm_set_bit(struct spbm *map, u64 bit) {
    return _spbm_set_bit(map, 1, bit);
}

int spbm_unset_bit(struct spbm *map, u64 bit) {
    return _spbm_set_bit(map, 0, bit);
}

// A region's page leaves the directory and becomes the spare, or goes back
// through prep to be freed. Does not sleep.
static void spbm_detach_page(struct spbm *map, u32 region, struct spbm_prep *prep) {
    void **entry = spbm_entry(map, region);
    struct page *page = (struct page *)*entry;

    *entry = nullptr;
    if (!map->spare_page)
        map->spare_page = page;
    else
        prep->page = page;
}

// A region's last bit is gone: it keeps its page as the idle one, and the
// page idle before leaves. A bit set and cleared again and again, as a read
// in flight holds one, then moves no page. Does not sleep.
static void spbm_park_page(struct spbm *map, u32 region, struct spbm_prep *prep) {
    if (map->has_idle)
        spbm_detach_page(map, map->idle_region, prep);
    map->idle_region = region;
    map->has_idle = true;
}

static int spbm_no_address(void) {
    vsk_err("page_address has failed us!");
    vsk_err("SET BIT HAD ERROR!");
    return 0;
}

// The region's list, given the prepared page, becomes a bitmap page holding
// its offsets and offset. Does not sleep.
static int spbm_list_to_page(void **entry, struct spbm_list *list, u16 offset,
                             struct spbm_prep *prep) {
    const u16 *offsets = spbm_offsets(list);
    u8 *addr;
    u32 i;

    if (!prep->page)
        return spbm_no_address();
    addr = (u8 *)page_address(prep->page);
    if (!addr)
        return spbm_no_address();
    memset(addr, 0, PAGE_SIZE);
    for (i = 0; i < list->count; i++)
        addr[offsets[i] / 8] |= (u8)(1U << (offsets[i] % 8));
    addr[offset / 8] |= (u8)(1U << (offset % 8));
    set_page_private(prep->page, list->count + 1U);
    *entry = prep->page;
    prep->page = nullptr;
    prep->retired = list;
    return 1;
}

// Puts offset into the region's list at pos, into the prepared larger list
// when it is full. Does not sleep.
static int spbm_list_insert(void **entry, struct spbm_list *list, u32 pos, u16 offset,
                            struct spbm_prep *prep) {
    struct spbm_list *into = list;

    if (list->count == list->capacity) {
        into = prep->list;
        if (!into || into->capacity <= list->count)
            return spbm_no_address();
        memcpy(spbm_offsets(into), spbm_offsets(list), pos * sizeof(u16));
        prep->list = nullptr;
    }
    memmove(spbm_offsets(into) + pos + 1, spbm_offsets(list) + pos,
            (list->count - pos) * sizeof(u16));
    spbm_offsets(into)[pos] = offset;
    into->count = (u16)(list->count + 1);
    if (into != list) {
        *entry = spbm_list_entry(into);
        prep->retired = list;
    }
    return 1;
}

// A set or clear in a sparse region (entry holds its list, or NULL for a set
// into a region with no bit). Does not sleep.
static int spbm_list_step(struct spbm *map, int set, void **entry, u16 offset,
                          struct spbm_prep *prep) {
    struct spbm_list *list;
    bool found;
    u32 pos;

    if (!*entry) {
        if (!prep->list)
            return spbm_no_address();
        list = prep->list;
        prep->list = nullptr;
        list->count = 1;
        spbm_offsets(list)[0] = offset;
        *entry = spbm_list_entry(list);
        return 1;
    }
    list = spbm_list_of(*entry);
    pos = spbm_list_find(list, offset, &found);
    if (set && found)
        return 1;
    if (set && list->count == list->capacity && list->capacity >= SPBM_LIST_MAX)
        return spbm_list_to_page(entry, list, offset, prep);
    if (set)
        return spbm_list_insert(entry, list, pos, offset, prep);
    if (!found)
        return 1;
    list->count--;
    memmove(spbm_offsets(list) + pos, spbm_offsets(list) + pos + 1,
            (list->count - pos) * sizeof(u16));
    if (list->count)
        return 1;
    // Empty: the region gives up its list, to the spare slot while that is
    // free, so that a bit set and cleared again allocates nothing.
    *entry = nullptr;
    if (!map->spare_list)
        map->spare_list = list;
    else
        prep->retired = list;
    return 1;
}

int __spbm_set_bit(struct spbm *map, int set, u64 bit, struct spbm_prep *prep) {
    void **entry;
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

    if ((!entry || !*entry) && !set)
        return 1; // clear already, and nothing to allocate for it
    if (!entry)
        return spbm_no_address();
    if (!*entry || spbm_is_list(*entry))
        return spbm_list_step(map, set, entry, (u16)offset, prep);

    page = (struct page *)*entry;
    addr = (u8 *)page_address(page);
    if (!addr)
        return spbm_no_address();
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
            spbm_park_page(map, region, prep);
    }
    return 1;
}

int spbm_check_bit(struct spbm *map, u64 bit) {
    struct page *page;
    unsigned long flags;
    void *entry;
    u32 offset;
    u8 *addr;
    bool found;
    int ret = 0;

    if (bit >= map->bit_count) {
        vsk_err("SET BIT OUT OF RANGE %llu >=  %llu", (unsigned long long)bit,
                (unsigned long long)map->bit_count);
        return -1;
    }
    offset = spbm_offset(bit);

    spin_lock_irqsave(&map->lock, flags);
    entry = spbm_region_entry(map, spbm_region(bit));
    if (!entry)
        goto out;
    if (spbm_is_list(entry)) {
        spbm_list_find(spbm_list_of(entry), (u16)offset, &found);
        ret = found;
        goto out;
    }
    page = (struct page *)entry;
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
