// Installing the interception routine in a disk's operations table and giving
// the old table back when the last mapping goes.
#include "driver/control/log.h"
#include "driver/intercept/saved_sb.h"
#include "driver/intercept/saved_sb_internal.h"
#include "platform/context.h"
#include "platform/mutex.h"
#include "platform/processor.h"
#include "platform/string.h"

static bool table_has_routine(const struct block_device_operations *table) {
    return READ_ONCE(table->submit_bio) != nullptr;
}

// The two stores of a table swap. Dispatch reads the device's mark before the
// table, so a mark that goes away is cleared first and one that comes is set
// last: no dispatch finds the mark set over a table without a routine.
static void store_table(struct block_device *device, const struct block_device_operations *table) {
    bool has_routine = table_has_routine(table);

    if (!has_routine)
        WRITE_ONCE(device->bd_has_submit_bio, false);
    smp_store_release(&device->bd_disk->fops, table); // a copy is complete before it is seen
    if (has_routine)
        WRITE_ONCE(device->bd_has_submit_bio, true);
}

void set_sb_privileged(struct block_device *device, const struct block_device_operations *table) {
    unsigned long cr0 = read_cr0();

    if (!(cr0 & X86_CR0_WP)) {
        store_table(device, table);
        return;
    }
    // The table may sit in write-protected memory; no other task may run on
    // this processor while protection is off.
    preempt_disable();
    write_cr0(cr0 & ~X86_CR0_WP);
    store_table(device, table);
    write_cr0(cr0);
    preempt_enable();
}

// The three argument checks of set_sb, each logged: 0 when all hold.
static int check_mapping_args(struct saved_sb *c, struct block_device *device,
                              void (*routine)(struct bio *)) {
    if (!c) {
        vsk_err("can not start mapping: no container allocated for saving submit_bio!");
        return 1;
    }
    if (!routine) {
        vsk_err("can not start mapping: no submit_bio provided for handling cow data");
        return 1;
    }
    if (!device) {
        vsk_err("can not start mapping: no block device");
        return 1;
    }
    return 0;
}

// Copies the disk's table into the container with routine in it and installs
// the copy. Caller holds workLock. May sleep (bd_fsfreeze_mutex).
static void install_mapping(struct saved_sb *c, struct block_device *whole,
                            void (*routine)(struct bio *)) {
    struct gendisk *disk = whole->bd_disk;
    const struct block_device_operations *current_fops = READ_ONCE(disk->fops);

    if (atomic_read(&c->mapped) != 0) {
        void (*old)(struct bio *) = READ_ONCE(c->fops->submit_bio);

        if (old && old != routine)
            vsk_warn("new mapping differs from old");
        vsk_info("restarting mapping");
    } else {
        vsk_info("no earlier mapping found. starting mapping");
    }
    mutex_lock(&whole->bd_fsfreeze_mutex);
    if (current_fops == c->fops) {
        // Our own copy is installed with its routine taken away: the saved
        // table is still the disk's, and copying the copy would make the
        // interception its own original.
        WRITE_ONCE(c->fops->submit_bio, routine);
    } else {
        WRITE_ONCE(c->orig_fops, current_fops);
        memcpy(c->fops, current_fops, sizeof(*c->fops));
        c->fops->submit_bio = routine;
    }
    set_sb_privileged(whole, c->fops);
    mutex_unlock(&whole->bd_fsfreeze_mutex);
}

int set_sb(struct saved_sb *c, struct block_device *device, void (*routine)(struct bio *)) {
    struct block_device *part = nullptr;
    struct gendisk *disk;

    if (check_mapping_args(c, device, routine))
        return 1;
    disk = device->bd_disk;
    if (!disk) {
        vsk_err("can not start mapping: no disk");
        return 1;
    }
    // The table belongs to the whole disk, whatever part the session covers.
    if (device != disk->part0) {
        vsk_info("using parent block device for mapping");
        part = device;
        device = disk->part0;
    }
    if ((u32)disk->major != c->major || (u32)disk->first_minor != c->first_minor)
        vsk_warn("starting mapping submit_bio with mismatched device numbers (%llu,%llu) -> "
                 "(%d,%d).",
                 (unsigned long long)disk->major, (unsigned long long)disk->first_minor, c->major,
                 c->first_minor);

    // Hashed before the table goes in: a request that meets the new table
    // must find the container, or it would take the disk off the
    // interception for good.
    hash_ssb(c);
    if (READ_ONCE(READ_ONCE(disk->fops)->submit_bio) == routine)
        vsk_info("mapping unchanged");
    else
        install_mapping(c, device, routine);

    // A partition copied its mark when it was created and must be told.
    if (part)
        WRITE_ONCE(part->bd_has_submit_bio, table_has_routine(READ_ONCE(disk->fops)));
    atomic_inc(&c->mapped);
    return 0;
}

// Opens every minor of disk in turn and hands it to fn; minors that do not
// open are skipped. May sleep.
static void for_each_minor(struct gendisk *disk, void (*fn)(struct block_device *)) {
    for (int m = disk->first_minor; m < disk->first_minor + disk->minors; m++) {
        struct block_device *bdev =
            blkdev_get_by_dev(MKDEV((u32)disk->major, (u32)m), BLK_OPEN_READ, nullptr, nullptr);

        if (IS_ERR_OR_NULL(bdev))
            continue;
        fn(bdev);
        blkdev_put(bdev, nullptr);
    }
}

static void refresh_mark(struct block_device *bdev) {
    WRITE_ONCE(bdev->bd_has_submit_bio, table_has_routine(READ_ONCE(bdev->bd_disk->fops)));
}

static void clear_mark(struct block_device *bdev) {
    WRITE_ONCE(bdev->bd_has_submit_bio, false);
}

static void refresh_and_sync(struct block_device *bdev) {
    refresh_mark(bdev);
    fsync_bdev(bdev);
}

void refresh_submit_marks(struct gendisk *disk) {
    for_each_minor(disk, refresh_mark);
}

// Gives the disk its saved table back when it still has the container's.
// The swap is made with the queue frozen: a dispatch under way may hold the
// container's table, which is freed with the container, or a partition's mark
// over the saved table that has no routine. Partitions keep the mark the
// mapping gave them until the flush below, so over a table without a routine
// their marks go now. May sleep.
static void restore_table(struct saved_sb *c, struct block_device *whole) {
    struct gendisk *disk = whole->bd_disk;

    if (READ_ONCE(disk->fops) != c->fops) {
        vsk_info("not resetting mapping because mapping has changed on device (%d,%d)!", c->major,
                 c->first_minor);
        return;
    }
    blk_mq_freeze_queue(whole->bd_queue);
    if (!table_has_routine(c->orig_fops))
        for_each_minor(disk, clear_mark);
    set_sb_privileged(whole, c->orig_fops);
    blk_mq_unfreeze_queue(whole->bd_queue);
}

int unset_sb(struct saved_sb *c) {
    struct block_device *whole;
    struct gendisk *disk;

    if (atomic_dec_return(&c->mapped) > 0)
        return 0;
    whole = blkdev_get_by_dev(MKDEV(c->major, c->first_minor), BLK_OPEN_READ, nullptr, nullptr);
    if (IS_ERR_OR_NULL(whole)) {
        vsk_info("failed to get (%d, %d) block device", c->major, c->first_minor);
        unhash_ssb(c);
        return whole ? (int)PTR_ERR(whole) : -ENODEV;
    }
    disk = whole->bd_disk;
    if (!disk) {
        vsk_warn("failed to unset submit_bio, device (%d,%d) is offline", c->major, c->first_minor);
        unhash_ssb(c);
        blkdev_put(whole, nullptr);
        return 1;
    }
    restore_table(c, whole);
    vsk_info("Flushing devices (%llu,%llu)->(%llu)", (unsigned long long)disk->major,
             (unsigned long long)disk->first_minor,
             (unsigned long long)(disk->first_minor + disk->minors - 1));
    for_each_minor(disk, refresh_and_sync);
    vsk_info("Done flushing devices.");
    unhash_ssb(c);
    blkdev_put(whole, nullptr);
    return 0;
}
