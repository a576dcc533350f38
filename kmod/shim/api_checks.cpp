// SPDX-License-Identifier: GPL-2.0
// Compile-time checks of the module build's platform headers: every
// constant initialiser must initialise at compile time (constinit), and the
// macro families the driver may use must compile against the kernel
// records. Nothing here is called; the probe function is discarded.
#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/completion.h"
#include "platform/fs.h"
#include "platform/hash.h"
#include "platform/kallsyms.h"
#include "platform/list.h"
#include "platform/module.h"
#include "platform/mutex.h"
#include "platform/printk.h"
#include "platform/processor.h"
#include "platform/rbtree.h"
#include "platform/rwsem.h"
#include "platform/sched.h"
#include "platform/semaphore.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/string.h"
#include "platform/time.h"
#include "platform/uaccess.h"
#include "platform/uio.h"
#include "platform/wait.h"

namespace {

// These objects, one for each static initialiser under test, double as the operands of
// probe_macros below. Because constinit rejects dynamic initialisation, an initialiser that needed
// code at load time would stop the build here instead of leaving a lock or list unset until a
// constructor ran.
constinit DEFINE_SPINLOCK(probe_lock);
constinit DEFINE_SEMAPHORE(probe_sem, 1);
constinit DEFINE_MUTEX(probe_mutex);
constinit DECLARE_RWSEM(probe_rwsem);
constinit DECLARE_WAIT_QUEUE_HEAD(probe_wq);
constinit DECLARE_COMPLETION(probe_done);
constinit LIST_HEAD(probe_list);
constinit atomic_t probe_count = ATOMIC_INIT(0);
constinit struct rb_root probe_root = RB_ROOT;
// Collects values read by the probes, and is the condition of the wait_event calls.
int probe_flag;

// Carries both a list node and a tree node, so that the list and rbtree macros can each recover
// the item from its embedded member.
struct probe_item {
    struct list_head link;
    struct rb_node node;
    u64 key;
};

// Nothing calls this, hence maybe_unused. The statements matter for their types and macro
// expansions and are not a usage sequence: run in order, the first wait_event would sleep until
// probe_flag became nonzero.
[[maybe_unused]] void probe_macros(struct bio *bio, void __user *ubuf, struct file *file) {
    struct bio_vec bv;
    struct bvec_iter iter;
    struct probe_item *item, *next;
    unsigned long flags;
    u32 word = 0;

    bio_for_each_segment(bv, bio, iter) probe_flag += (int)bv.bv_len;
    // The safe form reads next before the body runs, because list_del makes item's own links
    // unusable for stepping on.
    list_for_each_entry_safe(item, next, &probe_list, link) list_del(&item->link);
    (void)rb_entry_safe(probe_root.rb_node, struct probe_item, node);
    // flags is passed by name and written by the macro, so it must be a plain unsigned long
    // variable.
    spin_lock_irqsave(&probe_lock, flags);
    spin_unlock_irqrestore(&probe_lock, flags);
    local_irq_save(flags);
    local_irq_restore(flags);
    down(&probe_sem);
    up(&probe_sem);
    mutex_lock(&probe_mutex);
    mutex_unlock(&probe_mutex);
    down_read(&probe_rwsem);
    up_read(&probe_rwsem);
    // The condition goes in as an expression, not a value, because the macro tests it again after
    // each wake.
    wait_event(probe_wq, probe_flag != 0);
    (void)wait_event_interruptible(probe_wq, probe_flag != 0);
    (void)wait_event_killable(probe_wq, probe_flag != 0);
    (void)wait_event_timeout(probe_wq, probe_flag != 0, HZ);
    (void)wait_event_interruptible_timeout(probe_wq, probe_flag != 0, msecs_to_jiffies(10));
    (void)wait_event_interruptible_exclusive(probe_wq, probe_flag != 0);
    (void)wait_event_interruptible_timeout_polled(probe_wq, probe_flag != 0, HZ, 50000);
    (void)wait_event_idle_timeout(probe_wq, probe_flag != 0, HZ);
    (void)wait_event_idle_timeout_polled(probe_wq, probe_flag != 0, HZ, 50000);
    wake_up_all(&probe_wq);
    // Covers the open-coded wait as well, with the same entry passed to prepare_to_wait and
    // finish_wait.
    DEFINE_WAIT(wait);
    prepare_to_wait(&probe_wq, &wait, TASK_INTERRUPTIBLE);
    finish_wait(&probe_wq, &wait);
    DECLARE_COMPLETION_ONSTACK(local_done);
    complete(&local_done);
    (void)wait_for_completion_timeout(&probe_done, HZ);
    // get_user stores into word itself and returns 0 on success, so word is used only when the
    // copy worked.
    if (get_user(word, (u32 __user *)ubuf) == 0)
        (void)put_user(word + 1, (u32 __user *)ubuf);
    // %ps prints the symbol name for an address, and hash_32 with 8 bits gives a value from 0 to
    // 255.
    pr_info("probe %ps %d %s\n", (void *)probe_macros, hash_32(word, 8), current->comm);
    (void)time_after(jiffies, jiffies_64);
    (void)IS_ERR_OR_NULL(file);
    (void)(read_cr0() & X86_CR0_WP);
    atomic_inc(&probe_count);
    (void)kasprintf(GFP_KERNEL, "%d", atomic_read(&probe_count));
    (void)MKDEV(8, 1);
    (void)file_inode(file);
}

} // namespace

namespace {

// The block_device fields a kernel lacks are views that take no room and
// read as its state.
[[maybe_unused]] void probe_block_device_views(struct block_device *bdev) {
    struct super_block *sb;

    // Written both by plain assignment and through WRITE_ONCE, so the field must work as an
    // assignable bool in both forms.
    bdev->bd_has_submit_bio = true;
    WRITE_ONCE(bdev->bd_has_submit_bio, false);
    probe_flag += bdev->bd_has_submit_bio ? 1 : 0;
    probe_flag += bdev->bd_partno;
    mutex_lock(&bdev->bd_holder_lock);
    if (bdev->bd_holder_ops && bdev->bd_holder_ops->sync) {
        // The callback drops the lock, so only the other branch unlocks; a shared unlock after the
        // if would release it twice.
        bdev->bd_holder_ops->sync(bdev); // releases bd_holder_lock
    } else {
        mutex_unlock(&bdev->bd_holder_lock);
        (void)sync_blockdev(bdev);
    }
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    sb = (struct super_block *)bdev->bd_holder;
    // bd_holder is an untyped pointer that need not be a super block, so it is followed only when
    // it equals bd_super.
    if (sb && sb == bdev->bd_super)
        probe_flag += (int)sb->s_blocksize;
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
}

} // namespace
