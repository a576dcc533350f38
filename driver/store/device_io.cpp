// SPDX-License-Identifier: GPL-2.0
// The IO of a store that lives on the snapshotted device: its blocks are
// read and written on the device itself, at the sectors its extents name,
// so that no copy ever waits for the file system the session snapshots.
#include "driver/common/log.h"
#include "driver/session/session.h"
#include "driver/store/store_map.h"
#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/fs.h"

bool store_still_mapped(struct cow_session *cs, const struct store_map *map, struct file *file) {
    struct inode *inode = file_inode(file);
    const char *what = nullptr;

    if (!S_ISREG(inode->i_mode))
        what = "is no regular file";
    else if (!inode->i_sb || !inode->i_sb->s_bdev ||
             inode->i_sb->s_bdev->bd_dev != cs->bdev->bd_dev)
        what = "is not on the snapshotted device";
    else if (!IS_IMMUTABLE(inode))
        what = "is not immutable";
    else if ((u64)i_size_read(inode) != map->store_bytes)
        what = "changed its size";
    if (!what)
        return true;
    vsk_err("session vsk%d: the store of %llu bytes %s (now %lld bytes); its blocks may hold "
            "another file's data",
            cs->session_id, (unsigned long long)map->store_bytes, what,
            (long long)i_size_read(inode));
    invalidate_session(cs, VSK_REASON_STORE_CHANGED);
    return false;
}

int store_device_transfer(struct cow_session *cs, const struct store_map *map, int rw,
                          struct bio_vec *piece, u64 pos) {
    sector_t sector;
    struct bio *bio;
    int ret;

    if (!store_map_sector(map, pos, piece->bv_len, &sector)) {
        vsk_err("session vsk%d: store bytes %llu..%llu lie outside its extents", cs->session_id,
                (unsigned long long)pos, (unsigned long long)(pos + piece->bv_len));
        return 0;
    }
    // No IO for reclaim: the thread serves the device reclaim may write to.
    bio = bio_alloc(cs->bdev, 1, rw ? REQ_OP_WRITE : REQ_OP_READ, GFP_NOIO);
    if (!bio) {
        vsk_err("session vsk%d: no bio for the store", cs->session_id);
        return 0;
    }
    bio->bi_iter.bi_sector = sector;
    if (bio_add_page(bio, piece->bv_page, piece->bv_len, piece->bv_offset) != (int)piece->bv_len) {
        vsk_err("session vsk%d: store piece of %u bytes does not fit a bio", cs->session_id,
                piece->bv_len);
        bio_put(bio);
        return 0;
    }
    ret = submit_bio_wait(bio);
    bio_put(bio);
    if (ret) {
        vsk_err("session vsk%d: store %s at device sector %llu failed: %d", cs->session_id,
                rw ? "write" : "read", (unsigned long long)sector, ret);
        return 0;
    }
    return (int)piece->bv_len;
}
