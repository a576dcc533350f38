#include "driver/maps/spbm.h"

#include "driver/control/globals.h"
#include "driver/control/log.h"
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
    u32 page_count;

    // A directory whose entry count does not fit page_count would wrap into
    // a short one, and bits beyond it would index past its end.
    if ((bit_count >> SPBM_PAGE_SHIFT) >= U32_MAX)
        return 1;
    map = (struct spbm *)kzalloc(sizeof(*map), GFP_KERNEL);
    if (!map)
        return 1;
    // One entry too many when bit_count is a multiple of 32768; it stays NULL.
    page_count = (u32)(bit_count >> SPBM_PAGE_SHIFT) + 1;
    map->pages = (struct page **)kzalloc((size_t)page_count * sizeof(struct page *), GFP_KERNEL);
    if (!map->pages)
        goto out_map;

    spin_lock_init(&map->lock);
    lockdep_set_rank(&map->lock, RANK_LEAF);
    map->page_count = page_count;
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
    u32 i;

    for (i = 0; i < map->page_count; i++) {
        if (map->pages[i])
            __free_page(map->pages[i]);
    }
    if (map->spare_page)
        __free_page(map->spare_page);
    kfree(map->pages);
    kfree(map);
}

// A fresh page for a set. Block-IO completion handlers mark blocks as saved,
// and they may not sleep, nor may a caller holding a spin lock: there the
// allocation must not enter reclaim, so it
// draws on the atomic reserves instead. Everywhere else it may reclaim, but
// not through the file system, which may be the one whose writes are being
// copied. A failure is the caller's to report. Does not sleep in atomic context.
static struct page *spbm_alloc_page(void) {
    gfp_t gfp = GFP_NOFS | __GFP_NOWARN;
    struct page *page;

    if (in_atomic() || irqs_disabled())
        gfp = GFP_ATOMIC | __GFP_NOWARN;
    page = alloc_page(gfp);
    if (page)
        set_page_private(page, 0);
    return page;
}

// A free page for a region that has none, under map->lock: the spare, else
// the idle region's page (all its bits are clear), else NULL. Does not sleep.
static struct page *spbm_take_free_page(struct spbm *map) {
    struct page *page = map->spare_page;

    if (page) {
        map->spare_page = nullptr;
        return page;
    }
    if (!map->has_idle)
        return nullptr;
    page = map->pages[map->idle_region];
    map->pages[map->idle_region] = nullptr;
    map->has_idle = false;
    return page;
}

int _spbm_set_bit(struct spbm *map, int set, u64 bit) {
    struct page *candidate = nullptr;
    unsigned long flags;
    int ret;

    spin_lock_irqsave(&map->lock, flags);
    // A set into a region without a page prepares one before it takes the
    // region, so that nothing is ever allocated under the lock.
    if (set && bit < map->bit_count && !map->pages[spbm_region(bit)]) {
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
    map->pages[region] = *candidate;
    *candidate = nullptr;
    return addr;
}

// A region's page leaves the directory and becomes the spare, or goes back
// through the slot to be freed. Does not sleep.
static void spbm_detach_page(struct spbm *map, u32 region, struct page **candidate) {
    struct page *page = map->pages[region];

    map->pages[region] = nullptr;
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
    page = map->pages[region];

    if (!page && !set)
        return 1; // clear already, and nothing to allocate for it
    if (!page)
        addr = spbm_attach_page(map, region, candidate);
    else
        addr = (u8 *)page_address(page);
    if (!addr) {
        vsk_err("page_address has failed us!");
        vsk_err("SET BIT HAD ERROR!");
        return 0;
    }
    page = map->pages[region];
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
    page = map->pages[spbm_region(bit)];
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
