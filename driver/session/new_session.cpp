// SPDX-License-Identifier: GPL-2.0
// Creating a session from a start request: the device, its file system's
// block size, every block the session owns and its change-tracking session.
// Nothing here touches the device's IO; the start does that.
#include "driver/session/session_lifecycle.h"

#include "driver/common/commands.h"
#include "driver/common/log.h"
#include "driver/intercept/saved_sb.h"
#include "driver/maps/extent_map.h"
#include "driver/maps/spbm.h"
#include "driver/session/cts.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "driver/store/io_thread.h"
#include "driver/store/placement.h"
#include "platform/blkdev.h"
#include "platform/slab.h"
#include "platform/sprintf.h"
#include "platform/string.h"

#define SPLIT_POOL_BIOS 256

// The block size of the file system mounted on bdev, or 0 when nothing is
// mounted on it. Only a holder that is the device's mounted super block
// counts: a device claimed by anything else has no file system block size
// to snapshot by. May sleep.
static u32 mounted_block_size(struct block_device *bdev) {
    struct super_block *sb;
    u32 block_size = 0;

    mutex_lock(&bdev->bd_fsfreeze_mutex);
    sb = (struct super_block *)bdev->bd_holder;
    if (sb && sb == bdev->bd_super && sb->s_bdev == bdev)
        block_size = (u32)sb->s_blocksize;
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return block_size;
}

// The device opened for reading, or NULL after its log line. A zoned
// device is refused: the block layer plugs its writes per zone and takes the
// disk for a bio-based one once the interception is in, which unplugs each
// write twice. May sleep.
static struct block_device *open_device(u32 dev) {
    struct block_device *bdev = blkdev_get_by_dev(dev, BLK_OPEN_READ, nullptr, nullptr);

    if (IS_ERR(bdev)) {
        vsk_err("could not get block device info for (%d,%d), please check that the device is "
                "mounted: %ld",
                MAJOR(dev), MINOR(dev), PTR_ERR(bdev));
        return nullptr;
    }
    if (bdev_is_zoned(bdev)) {
        vsk_err("can not snapshot zoned device (%d,%d).", MAJOR(dev), MINOR(dev));
        blkdev_put(bdev, nullptr);
        return nullptr;
    }
    return bdev;
}

// Steps that only allocate: error text, IO-thread table, timings, texts.
// 0, or 1 after the failing step's line. May sleep.
static int alloc_owned_blocks(struct cow_session *cs) {
    u32 dev = cs->dev;

    cs->error_msg = (char *)kzalloc(SESSION_ERROR_MSG_LEN, GFP_KERNEL);
    if (!cs->error_msg) {
        vsk_err("could not allocate error message storage!");
        return 1;
    }
    cs->io_threads = (struct io_threads *)kzalloc(sizeof(*cs->io_threads), GFP_KERNEL);
    if (!cs->io_threads) {
        vsk_err("cound not allocate thread info storage for (%d,%d).", MAJOR(dev), MINOR(dev));
        return 1;
    }
    // Counters zero, queue lock unlocked, thread_started not done; the queue
    // itself comes last.
    init_io_threads(cs->io_threads);
    cs->snap_info = (struct snap_info *)kzalloc(sizeof(*cs->snap_info), GFP_KERNEL);
    if (!cs->snap_info) {
        vsk_err("could not allocate snap info storage for (%d,%d).", MAJOR(dev), MINOR(dev));
        return 1;
    }
    cs->text = (struct session_text *)kzalloc(sizeof(*cs->text), GFP_KERNEL);
    if (!cs->text) {
        vsk_err("could not allocate other info storage for (%d,%d).", MAJOR(dev), MINOR(dev));
        return 1;
    }
    return 0;
}

// The disk's numbers and the geometry of the session's blocks. 0, or 1 after
// the lines of a device without a disk. Does not sleep.
static int fill_geometry(struct cow_session *cs, u32 block_size) {
    struct gendisk *disk = cs->bdev->bd_disk;
    u32 dev = cs->dev;

    if (!disk) {
        vsk_err("could not get disk capacity from the disk for (%d,%d).", MAJOR(dev), MINOR(dev));
        vsk_err("please check that the device (%d,%d) is mounted!", MAJOR(dev), MINOR(dev));
        return 1;
    }
    cs->disk_major = (u32)disk->major;
    cs->disk_first_minor = (u32)disk->first_minor;
    cs->block_size = block_size;
    cs->blocks_per_chunk = VSK_CHUNK_SIZE / block_size;
    return 0;
}

// The session's texts. The start command has checked that every request
// text ends within its field and that the stored backing file name fits, so
// nothing is cut here. Does not sleep.
static void copy_texts(struct cow_session *cs, const struct snapshot_request *req, int slot) {
    strscpy(cs->text->label, req->label, sizeof(cs->text->label));
    strscpy(cs->text->real_device_path, req->real_device_path, sizeof(cs->text->real_device_path));
    scnprintf(cs->text->backing_file, sizeof(cs->text->backing_file),
              "%s" SESSION_BACKING_FILE_SUFFIX "%d", req->backing_file, slot);
    strscpy(cs->text->extra_path, req->extra_path, sizeof(cs->text->extra_path));
}

// The three bitmaps: one bit per block and one beyond the last. 0, or 1
// after the failing map's line. May sleep.
static int alloc_bitmaps(struct cow_session *cs) {
    u64 bits = cs->bdev->bd_nr_sectors * 512 / cs->block_size + 1;
    u32 dev = cs->dev;

    if (init_spbm(&cs->copying, bits)) {
        cs->copying = nullptr;
        vsk_err("could not create copying spbm for (%d,%d).", MAJOR(dev), MINOR(dev));
        return 1;
    }
    if (init_spbm(&cs->cowed, bits)) {
        cs->cowed = nullptr;
        vsk_err("could not create cowed spbm for (%d,%d).", MAJOR(dev), MINOR(dev));
        return 1;
    }
    if (init_spbm(&cs->reading, bits)) {
        cs->reading = nullptr;
        vsk_err("could not create reading spbm for (%d,%d).", MAJOR(dev), MINOR(dev));
        return 1;
    }
    return 0;
}

// A change-tracking session found on a container the disk no longer uses:
// its records cannot be trusted, and it moves to the session's container,
// where the start maps it again. Caller holds workLock. May sleep.
static void move_stale_cts(struct cts_session *cts, struct saved_sb *ssb) {
    vsk_info("Found old chage tracking with stale ssb!");
    vsk_info("Attempting to unmapp stale ssb!");
    if (atomic_read(&cts->mapped))
        unset_sb(cts->ssb);
    put_ssb(cts->ssb);
    cts_set_error(cts);
    cts->ssb = ssb;
    grab_ssb(ssb);
    atomic_set(&cts->mapped, 0);
}

// Attaches the device's change-tracking session, found or new. 0, or 1 after
// the line of a failed allocation. Caller holds workLock. May sleep.
static int attach_cts(struct cow_session *cs) {
    struct cts_session *cts = get_cts_session_cs(cs);

    if (cts) {
        if (cts->ssb != cs->ssb)
            move_stale_cts(cts, cs->ssb);
        cs->cts = cts;
        return 0;
    }
    cts = alloc_cts_session();
    if (!cts) {
        vsk_err("could not create new change tracking session for device:(%d,%d).", MAJOR(cs->dev),
                MINOR(cs->dev));
        return 1;
    }
    populate_cts_cs(cs, cts);
    atomic_set(&cts->mapped, 0);
    cts->ssb = cs->ssb;
    grab_ssb(cs->ssb);
    // Not on ct_list_head until the start lists it under the freeze.
    cs->cts = cts;
    return 0;
}

// Everything after the record exists; 0, or 1 after the failing step's line.
// May sleep.
static int build_session(struct cow_session *cs, const struct snapshot_request *req, u32 block_size,
                         int slot) {
    u32 dev = cs->dev;

    if (alloc_owned_blocks(cs) || fill_geometry(cs, block_size))
        return 1;
    cs->ssb = get_ssb(cs->bdev->bd_disk);
    if (!cs->ssb) {
        vsk_err("could not get saved submit_bio container for device!");
        return 1;
    }
    if (bioset_init(&cs->bio_set, SPLIT_POOL_BIOS, 0, 0) ||
        bioset_init(&cs->copy_bio_set, BIO_POOL_SIZE, 0, BIOSET_NEED_BVECS | BIOSET_NEED_RESCUER)) {
        vsk_err("could not allocate the bio set pool!");
        return 1;
    }
    copy_texts(cs, req, slot);
    if (!init_extent_map(&cs->em)) {
        cs->em = nullptr;
        vsk_err("could not create em for (%d,%d).", MAJOR(dev), MINOR(dev));
        return 1;
    }
    if (alloc_bitmaps(cs))
        return 1;
    if (!new_io_threads(cs->io_threads)) {
        vsk_err("could not allocate io thread info for (%d,%d).", MAJOR(dev), MINOR(dev));
        return 1;
    }
    cs->user_data = req->user_data;
    cs->flags = req->flags;
    if ((cs->flags & CHANGE_TRACKING) && attach_cts(cs))
        return 1;
    return 0;
}

struct cow_session *new_cow_session(const struct snapshot_request *req) {
    // Names the backing file only; the start's snapshot device gets the same
    // slot, since nothing changes the table while workLock is held.
    int slot = next_replica();
    u32 dev = ((u32)req->major << MINORBITS) | (u32)req->minor;
    struct block_device *bdev;
    struct cow_session *cs;
    u32 block_size;

    bdev = open_device(dev);
    if (!bdev)
        return nullptr;
    block_size = mounted_block_size(bdev);
    if (!block_size) {
        vsk_err("please check that the device (%d,%d) is mounted!", MAJOR(dev), MINOR(dev));
        blkdev_put(bdev, nullptr);
        return nullptr;
    }
    cs = alloc_cow_session();
    if (!cs) {
        vsk_err("could not allocate new cow session for (%d,%d).", MAJOR(dev), MINOR(dev));
        blkdev_put(bdev, nullptr);
        return nullptr;
    }
    // From here on put_cow_session releases whatever was obtained, the device included.
    cs->dev = dev;
    cs->bdev = bdev;
    if (build_session(cs, req, block_size, slot)) {
        put_cow_session(cs);
        return nullptr;
    }
    return cs;
}
