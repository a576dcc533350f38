// SPDX-License-Identifier: GPL-2.0
// Installing the interception routine in a disk's operations table and giving
// the old routine back when the last mapping goes.
#include "driver/common/globals.h"
#include "driver/common/log.h"
#include "driver/control/kernel_functions.h"
#include "driver/intercept/cow_request.h"
#include "driver/intercept/saved_sb.h"
#include "driver/intercept/saved_sb_internal.h"
#include "platform/context.h"
#include "platform/module.h"
#include "platform/mutex.h"
#include "platform/processor.h"
#include "platform/slab.h"
#include "platform/string.h"

// True when the disk's devices are to be dispatched to the table's routine.
// A resting table's routine serves only submitters that chose it before it
// rested. Does not sleep.
static bool table_has_routine(const struct block_device_operations *table) {
    void (*routine)(struct bio *) = READ_ONCE(table->submit_bio);

    return routine && routine != pass_request;
}

// The container's table is going into the disk: from now on a submitter may
// load it at any time, so the module that holds its routines stays. Caller
// holds workLock.
static void take_table_out(struct saved_sb *c) {
    if (c->table_out)
        return;
    __module_get(THIS_MODULE);
    c->table_out = true;
    c->table_seen = true;
}

// The container's table has left the disk and no submitter can load it any
// more. Caller holds workLock.
static void table_taken_back(struct saved_sb *c) {
    if (!c->table_out)
        return;
    c->table_out = false;
    module_put(THIS_MODULE);
}

// No mapping relies on the container's table any more, but the disk may
// still dispatch through it: its routine passes every request on. Caller
// holds workLock.
static void rest_table(struct saved_sb *c) {
    WRITE_ONCE(c->fops->submit_bio, &pass_request);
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

// Copies from into to with routine as its submit_bio. A table that was in
// the disk before (table_seen) may still have its submit_bio loaded by a
// submitter that chose the path by it: that field is only ever stored whole,
// never through a copy.
static void copy_table(struct block_device_operations *to,
                       const struct block_device_operations *from, void (*routine)(struct bio *)) {
    size_t at = offsetof(struct block_device_operations, submit_bio);
    size_t end = at + sizeof(to->submit_bio);

    memcpy(to, from, at);
    memcpy((char *)to + end, (const char *)from + end, sizeof(*to) - end);
    WRITE_ONCE(to->submit_bio, routine);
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
    take_table_out(c);
    if (current_fops == c->fops) {
        // Our own copy is installed, resting: the saved table is still the
        // disk's, and copying the copy would make the interception its own
        // original.
        WRITE_ONCE(c->fops->submit_bio, routine);
    } else {
        WRITE_ONCE(c->orig_fops, current_fops);
        copy_table(c->fops, current_fops, routine);
    }
    set_sb_privileged(whole, c->fops);
    mutex_unlock(&whole->bd_fsfreeze_mutex);
}

// True when the disk's requests have a routine to go to past the
// interception: its own table's, or for a multi-queue disk (whose own table
// has none) the block layer's, which user space hands over. Without one the
// interception could neither pass requests on nor give the disk a table
// without a routine. Does not sleep.
static bool routine_known(struct saved_sb *c, struct gendisk *disk) {
    const struct block_device_operations *own = READ_ONCE(disk->fops);

    if (own == c->fops)
        own = READ_ONCE(c->orig_fops);
    if (own && READ_ONCE(own->submit_bio))
        return true;
    return READ_ONCE(default_request_fn) != nullptr;
}

static void refresh_mark(struct block_device *bdev) {
    WRITE_ONCE(bdev->bd_has_submit_bio, table_has_routine(READ_ONCE(bdev->bd_disk->fops)));
}

static void clear_mark(struct block_device *bdev) {
    WRITE_ONCE(bdev->bd_has_submit_bio, false);
}

// Every device of the disk carries its own mark, the partitions' copied from
// the whole disk only as they are created: each partition is told, whatever
// its number (an NVMe disk's or an extended one lies outside the disk's
// minors).
void refresh_submit_marks(struct gendisk *disk) {
    disk_for_each_part(disk, refresh_mark);
}

int set_sb(struct saved_sb *c, struct block_device *device, void (*routine)(struct bio *)) {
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
        device = disk->part0;
    }
    if (!routine_known(c, disk)) {
        vsk_err("can not start mapping: no block-layer submit routine (blk_mq_submit_bio) handed "
                "over for multi-queue device (%d,%d)",
                disk->major, disk->first_minor);
        return 1;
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
    if (READ_ONCE(disk->fops) == c->fops && READ_ONCE(c->fops->submit_bio) == routine)
        vsk_info("mapping unchanged");
    else
        install_mapping(c, device, routine);

    // The partitions copied their marks when they were created.
    refresh_submit_marks(disk);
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

// Gives the old routine back when the disk still has the container's table.
// A bio-based disk gets its own table back with the queue frozen: a
// dispatch under way may hold the container's table, and every load of the
// table by the block layer after its choice is made inside the queue's usage
// count. A multi-queue disk's own table has no routine, and a submitter that
// chose the table's routine before the swap loads it again after entering
// the queue, however long that takes (a freeze, a preemption): its table
// stays, resting, with the marks cleared first so that new submitters take
// the multi-queue path. A table someone else installed over ours may have
// been copied from ours or pass requests to it, so ours rests too. True when
// the table was taken back. May sleep.
static bool restore_table(struct saved_sb *c, struct block_device *whole) {
    struct gendisk *disk = whole->bd_disk;

    if (READ_ONCE(disk->fops) != c->fops) {
        vsk_info("not resetting mapping because mapping has changed on device (%d,%d)!", c->major,
                 c->first_minor);
        rest_table(c);
        return false;
    }
    if (ssb_multi_queue(c)) {
        disk_for_each_part(disk, clear_mark);
        rest_table(c);
        return false;
    }
    blk_mq_freeze_queue(whole->bd_queue);
    set_sb_privileged(whole, c->orig_fops);
    blk_mq_unfreeze_queue(whole->bd_queue);
    return true;
}

int unset_sb(struct saved_sb *c) {
    struct block_device *whole;
    struct gendisk *disk;
    bool taken_back;

    if (atomic_dec_return(&c->mapped) > 0)
        return 0;
    whole = blkdev_get_by_dev(MKDEV(c->major, c->first_minor), BLK_OPEN_READ, nullptr, nullptr);
    if (IS_ERR_OR_NULL(whole)) {
        // The table may still be the disk's: it stays, passing requests on.
        vsk_info("failed to get (%d, %d) block device", c->major, c->first_minor);
        rest_table(c);
        return whole ? (int)PTR_ERR(whole) : -ENODEV;
    }
    disk = whole->bd_disk;
    if (!disk) {
        vsk_warn("failed to unset submit_bio, device (%d,%d) is offline", c->major, c->first_minor);
        rest_table(c);
        blkdev_put(whole, nullptr);
        return 1;
    }
    taken_back = restore_table(c, whole);
    vsk_info("Flushing devices (%llu,%llu)->(%llu)", (unsigned long long)disk->major,
             (unsigned long long)disk->first_minor,
             (unsigned long long)(disk->first_minor + disk->minors - 1));
    refresh_submit_marks(disk);
    for_each_minor(disk, fsync_bdev);
    vsk_info("Done flushing devices.");
    if (taken_back) {
        wait_ssb_idle(c);
        table_taken_back(c);
    }
    blkdev_put(whole, nullptr);
    return 0;
}

// Gives one resting container's disk its own table back and frees the
// container. Caller holds workLock. May sleep.
static void release_resting(struct saved_sb *c) {
    struct block_device *whole =
        blkdev_get_by_dev(MKDEV(c->major, c->first_minor), BLK_OPEN_READ, nullptr, nullptr);

    if (!IS_ERR_OR_NULL(whole)) {
        struct gendisk *disk = whole->bd_disk;

        if (disk && READ_ONCE(disk->fops) == c->fops) {
            blk_mq_freeze_queue(whole->bd_queue);
            set_sb_privileged(whole, c->orig_fops);
            blk_mq_unfreeze_queue(whole->bd_queue);
            refresh_submit_marks(disk);
        }
        blkdev_put(whole, nullptr);
    }
    unhash_ssb(c);
    table_taken_back(c);
    kfree(c->fops);
    kfree(c);
}

void release_resting_tables(void) {
    down(&workLock);
    for (u32 i = 0; sb_hash && i < SB_HASH_SIZE; i++) {
        struct saved_sb *c, *next;

        list_for_each_entry_safe(c, next, &sb_hash[i], hash_node) {
            if ((c->table_out || c->table_seen) && !atomic_read(&c->mapped) &&
                !atomic_read(&c->refs))
                release_resting(c);
        }
    }
    up(&workLock);
}
