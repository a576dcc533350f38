// SPDX-License-Identifier: GPL-2.0
#include "driver/store/store_map.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/blkdev.h"
#include "platform/slab.h"
#include "platform/uaccess.h"

void free_store_map(struct store_map *map) {
    if (!map)
        return;
    kvfree(map->by_file);
    kvfree(map->by_block);
    kfree(map);
}

static bool run_before(const struct store_run *a, const struct store_run *b) {
    return a->first_block < b->first_block;
}

// Heap sort by first block: no allocation, bounded time. Does not sleep.
static void sift_down(struct store_run *runs, u32 root, u32 count) {
    for (;;) {
        u32 child = 2 * root + 1;
        struct store_run tmp;

        if (child >= count)
            return;
        if (child + 1 < count && run_before(&runs[child], &runs[child + 1]))
            child++;
        if (!run_before(&runs[root], &runs[child]))
            return;
        tmp = runs[root];
        runs[root] = runs[child];
        runs[child] = tmp;
        root = child;
    }
}

static void sort_runs(struct store_run *runs, u32 count) {
    for (u32 i = count / 2; i-- > 0;)
        sift_down(runs, i, count);
    for (u32 end = count; end-- > 1;) {
        struct store_run tmp = runs[0];

        runs[0] = runs[end];
        runs[end] = tmp;
        sift_down(runs, 0, end);
    }
}

// The extents in file order cover the store without a gap, each whole blocks
// of the device. 0, or -EINVAL after a log line. Does not sleep.
static int check_extents(const struct store_map *map, u64 device_bytes) {
    u64 B = map->block_size, next = 0;

    for (u32 i = 0; i < map->count; i++) {
        const struct store_extent *e = &map->by_file[i];

        if (e->file_offset != next || !e->length || e->length % B || e->device_offset % B ||
            e->device_offset > device_bytes || e->length > device_bytes - e->device_offset) {
            vsk_err("store extent %u (file %llu, device %llu, %llu bytes) does not continue the "
                    "store at %llu in whole blocks of %llu on the device",
                    i, (unsigned long long)e->file_offset, (unsigned long long)e->device_offset,
                    (unsigned long long)e->length, (unsigned long long)next, (unsigned long long)B);
            return -EINVAL;
        }
        next += e->length;
    }
    if (next != map->store_bytes) {
        vsk_err("store extents cover %llu bytes of a store of %llu", (unsigned long long)next,
                (unsigned long long)map->store_bytes);
        return -EINVAL;
    }
    return 0;
}

// The write path's runs, sorted; two extents on the same blocks are refused.
// 0, or -EINVAL after a log line. Does not sleep.
static int make_runs(struct store_map *map) {
    for (u32 i = 0; i < map->count; i++)
        map->by_block[i] = {map->by_file[i].device_offset / map->block_size,
                            map->by_file[i].length / map->block_size};
    sort_runs(map->by_block, map->count);
    for (u32 i = 1; i < map->count; i++) {
        const struct store_run *prev = &map->by_block[i - 1];

        if (prev->first_block + prev->blocks > map->by_block[i].first_block) {
            vsk_err("store extents overlap at device block %llu",
                    (unsigned long long)map->by_block[i].first_block);
            return -EINVAL;
        }
    }
    return 0;
}

struct store_map *new_store_map(u32 count, u64 store_bytes, u32 block_size) {
    struct store_map *map = (struct store_map *)kzalloc(sizeof(*map), GFP_KERNEL);

    if (!map)
        return nullptr;
    map->store_bytes = store_bytes;
    map->count = count;
    map->block_size = block_size;
    map->by_file = (struct store_extent *)kvcalloc(count, sizeof(struct store_extent), GFP_KERNEL);
    map->by_block = (struct store_run *)kvcalloc(count, sizeof(struct store_run), GFP_KERNEL);
    if (!map->by_file || !map->by_block) {
        free_store_map(map);
        return nullptr;
    }
    return map;
}

int store_map_check(struct store_map *map, u64 device_bytes) {
    int err = check_extents(map, device_bytes);

    return err ? err : make_runs(map);
}

// A map read from the request, or NULL with *err set. May sleep.
static struct store_map *map_from_user(const struct store_extents_request *req, u32 block_size,
                                       u64 device_bytes, int *err) {
    struct store_map *map = new_store_map(req->count, req->store_bytes, block_size);

    if (!map) {
        vsk_err("no memory for %u store extents", req->count);
        *err = -ENOMEM;
        return nullptr;
    }
    *err = -EFAULT;
    if (!copy_from_user(map->by_file, (const void __user *)(uintptr_t)req->extents,
                        (unsigned long)req->count * sizeof(struct store_extent)))
        *err = store_map_check(map, device_bytes);
    if (!*err)
        return map;
    if (*err == -EFAULT)
        vsk_err("Could not read %u store extents from user space.", req->count);
    free_store_map(map);
    return nullptr;
}

// Hands map to the session unless its IO thread registered already (it
// reads the map once, after its registration) or it has one. Does not sleep.
static bool publish_map(struct cow_session *cs, struct store_map *map) {
    struct io_threads *iot = cs->io_threads;
    unsigned long flags;
    bool done = false;

    spin_lock_irqsave(&iot->queue_lock, flags);
    if (atomic_read(&iot->thread_count) == 0 && !cs->store_map) {
        smp_store_release(&cs->store_map, map);
        done = true;
    }
    spin_unlock_irqrestore(&iot->queue_lock, flags);
    return done;
}

int handle_ioctlSetStoreExtents(unsigned long arg) {
    struct store_extents_request req;
    struct store_map *map;
    struct cow_session *cs;
    int err;

    if (copy_from_user(&req, (const void __user *)arg, sizeof(req))) {
        vsk_err("Could not read the store extents request.");
        return -EFAULT;
    }
    if (!req.count || req.count > VSK_STORE_EXTENTS_MAX || !req.store_bytes) {
        vsk_err("store of %llu bytes in %u extents refused: at most %u extents",
                (unsigned long long)req.store_bytes, req.count, VSK_STORE_EXTENTS_MAX);
        return -EINVAL;
    }
    down(&workLock);
    cs = get_cow_session_by_id(req.session_id);
    if (cs)
        inc_users(cs);
    up(&workLock);
    if (!cs) {
        vsk_err("store extents for session %d, which does not exist", req.session_id);
        return -ENOENT;
    }
    map = map_from_user(&req, cs->block_size, bdev_nr_sectors(cs->bdev) * SECTOR_SIZE, &err);
    if (map && !publish_map(cs, map)) {
        vsk_err("store extents for session vsk%d come too late: its IO thread started or it "
                "has them",
                cs->session_id);
        free_store_map(map);
        err = -EBUSY;
    } else if (map) {
        vsk_info("session vsk%d: store of %llu bytes in %u extents on the device", cs->session_id,
                 (unsigned long long)map->store_bytes, map->count);
    }
    dec_users(cs);
    return map && !err ? 0 : err;
}

bool store_map_holds(const struct store_map *map, u64 block) {
    u32 lo = 0, hi;

    if (!map)
        return false;
    hi = map->count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        const struct store_run *r = &map->by_block[mid];

        if (block < r->first_block)
            hi = mid;
        else if (block >= r->first_block + r->blocks)
            lo = mid + 1;
        else
            return true;
    }
    return false;
}

bool store_map_sector(const struct store_map *map, u64 pos, u32 len, sector_t *sector) {
    u32 lo = 0, hi = map->count;

    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        const struct store_extent *e = &map->by_file[mid];

        if (pos < e->file_offset) {
            hi = mid;
        } else if (pos >= e->file_offset + e->length) {
            lo = mid + 1;
        } else {
            if (len > e->file_offset + e->length - pos)
                return false;
            *sector = (sector_t)((e->device_offset + pos - e->file_offset) / SECTOR_SIZE);
            return true;
        }
    }
    return false;
}
