// SPDX-License-Identifier: GPL-2.0
// Super-block freezing and the block-device freeze, thaw and sync calls.
// The write gate counts writers inside it; a freeze closes the gate, waits
// for the count to reach 0 and syncs, and the gate stays closed until thaw.
#include "block/blk_internal.h" // first: its standard headers precede the platform's macros
#include "platform/fs.h"
#include "platform/blkdev.h"
#include "platform/spinlock.h"
#include "platform/wait.h"
#include "platform/model/bugs.h"
#include "fs/super_internal.h"

struct sb_writers {
    spinlock_t lock;                 // guards frozen, active and waiting
    int frozen;                      // SB_*; read without the lock by the wait conditions
    long active;                     // writers between sb_start_write and sb_end_write
    long waiting;                    // writers blocked at the closed gate
    wait_queue_head_t wait_unfrozen; // writers wait here for the thaw
    wait_queue_head_t wait_drained;  // the freeze waits here for active == 0
};

namespace {

// The super blocks whose write protection the calling thread holds, with
// their nesting: a task holds few at a time.
struct held_protection {
    const struct super_block *sb;
    int depth;
};
thread_local held_protection held[8];

held_protection *held_slot(const struct super_block *sb, bool add) {
    held_protection *free_slot = nullptr;
    for (held_protection &h : held) {
        if (h.sb == sb && h.depth > 0)
            return &h;
        if (!free_slot && h.depth == 0)
            free_slot = &h;
    }
    if (!add || !free_slot)
        return nullptr;
    free_slot->sb = sb;
    return free_slot;
}

void note_write_started(const struct super_block *sb) {
    if (held_protection *h = held_slot(sb, true))
        h->depth++;
}

void note_write_ended(const struct super_block *sb) {
    if (held_protection *h = held_slot(sb, false))
        h->depth--;
}

int load_frozen(struct sb_writers *w) {
    return __atomic_load_n(&w->frozen, __ATOMIC_ACQUIRE);
}
long load_active(struct sb_writers *w) {
    return __atomic_load_n(&w->active, __ATOMIC_ACQUIRE);
}

// Sets the freeze level and wakes writers when the gate opens. Does not sleep.
void set_frozen(struct sb_writers *w, int level) {
    unsigned long flags;
    spin_lock_irqsave(&w->lock, flags);
    __atomic_store_n(&w->frozen, level, __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&w->lock, flags);
    if (level == SB_UNFROZEN)
        wake_up_all(&w->wait_unfrozen);
}

// Syncs and freezes a drained file system; undoes nothing. May sleep.
int sync_and_freeze(struct super_block *sb) {
    const struct super_operations *op = sb->s_op;
    int ret = op && op->sync_fs ? op->sync_fs(sb, 1) : 0;
    if (!ret && op && op->freeze_fs)
        ret = op->freeze_fs(sb);
    return ret;
}

struct super_block *mounted_sb(struct block_device *bdev) {
    return __atomic_load_n(&bdev->bd_super, __ATOMIC_ACQUIRE);
}

} // namespace

void sb_writers_init(struct super_block *sb) {
    struct sb_writers *w = new sb_writers();
    spin_lock_init(&w->lock);
    init_waitqueue_head(&w->wait_unfrozen);
    init_waitqueue_head(&w->wait_drained);
    sb->s_writers = w;
}

void sb_writers_destroy(struct super_block *sb) {
    struct sb_writers *w = sb->s_writers;
    if (!w)
        return;
    if (w->active || w->waiting)
        platform_report_bug("super block %p torn down with %ld writers in and %ld waiting",
                            (void *)sb, w->active, w->waiting);
    delete w;
    sb->s_writers = nullptr;
}

long sb_writers_waiting(struct super_block *sb) {
    return __atomic_load_n(&sb->s_writers->waiting, __ATOMIC_ACQUIRE);
}

long sb_writers_active(struct super_block *sb) {
    return load_active(sb->s_writers);
}

int sb_freeze_level(struct super_block *sb) {
    return load_frozen(sb->s_writers);
}

void sb_start_write(struct super_block *sb) {
    struct sb_writers *w = sb->s_writers;
    unsigned long flags;
    might_sleep();
    for (;;) {
        spin_lock_irqsave(&w->lock, flags);
        if (w->frozen == SB_UNFROZEN) {
            __atomic_store_n(&w->active, w->active + 1, __ATOMIC_RELEASE);
            spin_unlock_irqrestore(&w->lock, flags);
            note_write_started(sb);
            return;
        }
        __atomic_store_n(&w->waiting, w->waiting + 1, __ATOMIC_RELEASE);
        spin_unlock_irqrestore(&w->lock, flags);
        wait_event(w->wait_unfrozen, load_frozen(w) == SB_UNFROZEN);
        spin_lock_irqsave(&w->lock, flags);
        __atomic_store_n(&w->waiting, w->waiting - 1, __ATOMIC_RELEASE);
        spin_unlock_irqrestore(&w->lock, flags);
    }
}

void sb_end_write(struct super_block *sb) {
    struct sb_writers *w = sb->s_writers;
    unsigned long flags;
    note_write_ended(sb);
    spin_lock_irqsave(&w->lock, flags);
    if (w->active <= 0)
        platform_report_bug("sb_end_write without sb_start_write on %p", (void *)sb);
    else
        __atomic_store_n(&w->active, w->active - 1, __ATOMIC_RELEASE);
    bool last = w->active == 0 && w->frozen != SB_UNFROZEN;
    spin_unlock_irqrestore(&w->lock, flags);
    if (last)
        wake_up_all(&w->wait_drained);
}

bool sb_write_started(const struct super_block *sb) {
    return held_slot(sb, false) != nullptr;
}

void file_start_write(struct file *file) {
    struct inode *inode = file_inode(file);
    if (S_ISREG(inode->i_mode) && inode->i_sb)
        sb_start_write(inode->i_sb);
}

void file_end_write(struct file *file) {
    struct inode *inode = file_inode(file);
    if (S_ISREG(inode->i_mode) && inode->i_sb)
        sb_end_write(inode->i_sb);
}

void file_check_write_protection(struct file *file, const char *method) {
    struct inode *inode = file_inode(file);
    if (!S_ISREG(inode->i_mode) || !inode->i_sb || sb_write_started(inode->i_sb))
        return;
    platform_report_bug("%s of a file on %s without freeze protection (file_start_write); "
                        "the file system is %s",
                        method, inode->i_sb->s_id,
                        load_frozen(inode->i_sb->s_writers) == SB_UNFROZEN ? "not frozen now"
                                                                           : "frozen");
}

int freeze_super(struct super_block *sb, enum freeze_holder who) {
    struct sb_writers *w = sb->s_writers;
    unsigned long flags;
    (void)who;
    might_sleep();
    spin_lock_irqsave(&w->lock, flags);
    bool busy = w->frozen != SB_UNFROZEN;
    if (!busy)
        __atomic_store_n(&w->frozen, SB_FREEZE_WRITE, __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&w->lock, flags);
    if (busy)
        return -EBUSY;
    wait_event(w->wait_drained, load_active(w) == 0);
    int ret = sync_and_freeze(sb);
    set_frozen(w, ret ? SB_UNFROZEN : SB_FREEZE_COMPLETE);
    return ret;
}

int thaw_super(struct super_block *sb, enum freeze_holder who) {
    struct sb_writers *w = sb->s_writers;
    (void)who;
    might_sleep();
    if (load_frozen(w) != SB_FREEZE_COMPLETE)
        return -EINVAL;
    if (sb->s_op && sb->s_op->unfreeze_fs) {
        int ret = sb->s_op->unfreeze_fs(sb);
        if (ret)
            return ret;
    }
    set_frozen(w, SB_UNFROZEN);
    return 0;
}

// Nested: only the first freeze freezes the file system, only the last thaw thaws it.
int freeze_bdev(struct block_device *bdev) {
    int error = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_fsfreeze_count > 1)
        goto done;
    {
        struct super_block *sb = mounted_sb(bdev);
        if (sb) {
            error = freeze_super(sb, FREEZE_HOLDER_USERSPACE);
            if (error) {
                bdev->bd_fsfreeze_count--;
                goto done;
            }
            bdev->bd_fsfreeze_sb = sb;
        }
    }
    sync_blockdev(bdev);
done:
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

int thaw_bdev(struct block_device *bdev) {
    int error = -EINVAL;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_fsfreeze_count)
        goto out;
    error = 0;
    if (--bdev->bd_fsfreeze_count > 0)
        goto out;
    if (bdev->bd_fsfreeze_sb) {
        error = thaw_super(bdev->bd_fsfreeze_sb, FREEZE_HOLDER_USERSPACE);
        if (error)
            bdev->bd_fsfreeze_count++;
        else
            bdev->bd_fsfreeze_sb = nullptr;
    }
out:
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

// The device's own page cache (its node files' data), and the dirty data of
// the file system mounted on it, which stands for the file system's
// metadata the kernel keeps in the device's cache.
int sync_blockdev(struct block_device *bdev) {
    might_sleep();
    int ret = blkdev_cache_sync(bdev);
    struct super_block *sb = mounted_sb(bdev);
    if (!sb || !sb->s_op || !sb->s_op->sync_fs)
        return ret;
    int fs = sb->s_op->sync_fs(sb, 1);
    return ret ? ret : fs;
}
