/* SPDX-License-Identifier: GPL-2.0 */
// The seam between the driver's C++ objects and the kernel: every kernel
// service the driver reaches goes through one of these C functions, defined
// in kmod/glue/*.c against the kernel's real headers.
//
// This header is compiled twice: by the C glue, where the struct names are
// the kernel's own records, and by the C++ objects, where they are the
// layouts of kmod/include/platform (checked against the kernel at build
// time). It uses only struct pointers, the typedef names that both sides
// define alike, and plain C types, so one declaration serves both and the C
// compiler checks each definition against it. C++ never declares a kernel
// function itself: a copied prototype that no longer matches would link,
// pass the symbol-version check and crash.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct bio;
struct bio_set;
struct bio_vec;
struct bvec_iter;
struct block_device;
struct completion;
struct file;
struct file_operations;
struct gendisk;
struct inode;
struct iov_iter;
struct iovec;
struct kiocb;
struct kmem_cache;
struct list_head;
struct lock_class_key;
struct module;
struct mutex;
struct page;
struct poll_table_struct;
struct rb_node;
struct rb_root;
struct ratelimit_state;
struct work_struct;
struct request_queue;
struct rw_semaphore;
struct semaphore;
struct spinlock;
struct super_block;
struct task_struct;
struct timespec64;
struct wait_queue_entry;
struct wait_queue_head;

// ---- module (glue/module.c) ----
// The driver's entry record: the glue's module init and exit call these.
struct vsk_module_entry {
    char name[56];
    int (*init)(void);
    void (*exit)(void);
};

// ---- printk and formatting (glue/printk.c) ----
int kg_ratelimit(struct ratelimit_state *rs, const char *func);
int kg_vprintk(const char *fmt, va_list args);
int kg_vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
int kg_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
char *kg_kvasprintf(unsigned int gfp, const char *fmt, va_list args);
int kg_sprint_symbol(char *buffer, unsigned long addr);
int kg_sprint_symbol_no_offset(char *buffer, unsigned long addr);

// ---- memory (glue/mm.c) ----
void *kg_kmalloc(size_t size, unsigned int gfp);
void *kg_kzalloc(size_t size, unsigned int gfp);
void *kg_kmalloc_array(size_t n, size_t size, unsigned int gfp);
void *kg_kcalloc(size_t n, size_t size, unsigned int gfp);
void *kg_krealloc(const void *p, size_t new_size, unsigned int gfp);
void kg_kfree(const void *p);
size_t kg_ksize(const void *p);
void *kg_kvmalloc(size_t size, unsigned int gfp);
void *kg_kvzalloc(size_t size, unsigned int gfp);
void *kg_kvcalloc(size_t n, size_t size, unsigned int gfp);
void kg_kvfree(const void *p);
struct kmem_cache *kg_kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                        unsigned int flags, void (*ctor)(void *));
void *kg_kmem_cache_alloc(struct kmem_cache *cache, unsigned int gfp);
void *kg_kmem_cache_zalloc(struct kmem_cache *cache, unsigned int gfp);
void kg_kmem_cache_free(struct kmem_cache *cache, void *obj);
void kg_kmem_cache_destroy(struct kmem_cache *cache);
unsigned int kg_kmem_cache_size(struct kmem_cache *cache);
struct page *kg_alloc_pages(unsigned int gfp, unsigned int order);
void kg_free_pages_page(struct page *page, unsigned int order);
void *kg_page_address(const struct page *page);
struct address_space *kg_page_mapping(struct page *page);
struct page *kg_virt_to_page(const void *addr);
unsigned long kg_totalram_pages(void);
unsigned long kg_get_free_pages(unsigned int gfp, unsigned int order);
unsigned long kg_get_zeroed_page(unsigned int gfp);
void kg_free_pages_addr(unsigned long addr, unsigned int order);
long kg_strscpy(char *dst, const char *src, size_t size);
char *kg_kstrdup(const char *s, unsigned int gfp);
char *kg_kstrndup(const char *s, size_t max, unsigned int gfp);
void *kg_kmemdup(const void *src, size_t len, unsigned int gfp);

// ---- user memory (glue/mm.c) ----
unsigned long kg_task_size_max(void);
int kg_access_ok(const void *addr, unsigned long size);
unsigned long kg_copy_to_user(void *to, const void *from, unsigned long n);
unsigned long kg_copy_from_user(void *to, const void *from, unsigned long n);
unsigned long kg_clear_user(void *to, unsigned long n);
long kg_strncpy_from_user(char *dst, const char *src, long count);

// ---- execution context and locks (glue/sync.c) ----
void kg_might_sleep(void);
int kg_in_interrupt(void);
int kg_in_atomic(void);
int kg_irqs_disabled(void);
void kg_preempt_disable(void);
void kg_preempt_enable(void);
unsigned long kg_local_irq_save(void);
void kg_local_irq_restore(unsigned long flags);
void kg_local_irq_disable(void);
void kg_local_irq_enable(void);

void kg_spin_lock_init_key(struct spinlock *lock, const char *name, struct lock_class_key *key);
void kg_spin_lock(struct spinlock *lock);
void kg_spin_unlock(struct spinlock *lock);
int kg_spin_trylock(struct spinlock *lock);
void kg_spin_lock_irq(struct spinlock *lock);
void kg_spin_unlock_irq(struct spinlock *lock);
unsigned long kg_spin_lock_irqsave(struct spinlock *lock);
void kg_spin_unlock_irqrestore(struct spinlock *lock, unsigned long flags);
void kg_spin_lock_bh(struct spinlock *lock);
void kg_spin_unlock_bh(struct spinlock *lock);
int kg_spin_is_locked(struct spinlock *lock);

void kg_sema_init(struct semaphore *sem, int val);
void kg_down(struct semaphore *sem);
int kg_down_interruptible(struct semaphore *sem);
int kg_down_killable(struct semaphore *sem);
int kg_down_trylock(struct semaphore *sem);
int kg_down_timeout(struct semaphore *sem, long jiffies_timeout);
void kg_up(struct semaphore *sem);

void kg_mutex_init_key(struct mutex *lock, const char *name, struct lock_class_key *key);
void kg_mutex_lock(struct mutex *lock);
int kg_mutex_lock_interruptible(struct mutex *lock);
int kg_mutex_trylock(struct mutex *lock);
void kg_mutex_unlock(struct mutex *lock);
int kg_mutex_is_locked(struct mutex *lock);

void kg_init_rwsem_key(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
void kg_down_read(struct rw_semaphore *sem);
int kg_down_read_interruptible(struct rw_semaphore *sem);
int kg_down_read_trylock(struct rw_semaphore *sem);
void kg_up_read(struct rw_semaphore *sem);
void kg_down_write(struct rw_semaphore *sem);
int kg_down_write_killable(struct rw_semaphore *sem);
int kg_down_write_trylock(struct rw_semaphore *sem);
void kg_up_write(struct rw_semaphore *sem);
void kg_downgrade_write(struct rw_semaphore *sem);
int kg_rwsem_is_locked(struct rw_semaphore *sem);

// ---- wait queues and completions (glue/sync.c) ----
void kg_init_waitqueue_head_key(struct wait_queue_head *wq_head, const char *name,
                                struct lock_class_key *key);
int kg_default_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags,
                             void *key);
int kg_autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned mode, int flags,
                                void *key);
void kg_init_wait_entry(struct wait_queue_entry *wq_entry, int flags);
void kg_add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void kg_add_wait_queue_exclusive(struct wait_queue_head *wq_head,
                                 struct wait_queue_entry *wq_entry);
void kg_remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void kg_wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void kg_prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                        int state);
void kg_prepare_to_wait_exclusive(struct wait_queue_head *wq_head,
                                  struct wait_queue_entry *wq_entry, int state);
long kg_prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry,
                              int state);
void kg_finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void kg_wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr, void *key);
int kg_waitqueue_active(struct wait_queue_head *wq_head);
int kg_wq_has_sleeper(struct wait_queue_head *wq_head);

void kg_init_completion(struct completion *x);
void kg_reinit_completion(struct completion *x);
void kg_complete(struct completion *x);
void kg_complete_all(struct completion *x);
void kg_wait_for_completion(struct completion *x);
void kg_wait_for_completion_io(struct completion *x);
unsigned long kg_wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long kg_wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
int kg_wait_for_completion_interruptible(struct completion *x);
long kg_wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
int kg_wait_for_completion_killable(struct completion *x);
int kg_try_wait_for_completion(struct completion *x);
int kg_completion_done(struct completion *x);

void kg_init_work(struct work_struct *work, void (*func)(struct work_struct *work));
int kg_schedule_work(struct work_struct *work);
int kg_flush_work(struct work_struct *work);
int kg_cancel_work_sync(struct work_struct *work);

void kg_rb_insert_color(struct rb_node *node, struct rb_root *root);
void kg_rb_erase(struct rb_node *node, struct rb_root *root);
void kg_rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root);
struct rb_node *kg_rb_first(const struct rb_root *root);
struct rb_node *kg_rb_last(const struct rb_root *root);
struct rb_node *kg_rb_next(const struct rb_node *node);
struct rb_node *kg_rb_prev(const struct rb_node *node);

// ---- tasks, signals, time (glue/sched.c) ----
struct task_struct *kg_get_current(void);
void kg_task_lock(struct task_struct *p);
void kg_task_unlock(struct task_struct *p);
void kg_set_current_state(long state);
int kg_wake_up_state(struct task_struct *p, unsigned int state);
int kg_wake_up_process(struct task_struct *p);
int kg_signal_pending(struct task_struct *p);
int kg_fatal_signal_pending(struct task_struct *p);
int kg_signal_pending_state(long state, struct task_struct *p);
void kg_set_tsk_thread_flag(struct task_struct *p, int flag);
void kg_clear_tsk_thread_flag(struct task_struct *p, int flag);
int kg_test_tsk_thread_flag(struct task_struct *p, int flag);
int kg_send_sig(int sig, struct task_struct *p, int priv);
void kg_flush_signals(struct task_struct *p);
void kg_set_user_nice(struct task_struct *p, long nice);
int kg_task_nice(const struct task_struct *p);
void kg_schedule(void);
void kg_io_schedule(void);
long kg_schedule_timeout(long timeout);
long kg_schedule_timeout_interruptible(long timeout);
long kg_schedule_timeout_uninterruptible(long timeout);
void kg_cond_resched(void);
void kg_yield(void);
int kg_need_resched(void);
pid_t kg_task_pid_nr(struct task_struct *p);
pid_t kg_task_tgid_nr(struct task_struct *p);
char *kg_get_task_comm(char *buf, struct task_struct *p);
void kg_set_task_comm(struct task_struct *p, const char *name);
struct task_struct *kg_find_task_by_vpid(pid_t nr);
struct task_struct *kg_init_task(void);
void kg_rcu_read_lock(void);
void kg_rcu_read_unlock(void);
void kg_synchronize_rcu(void);

unsigned long kg_jiffies(void);
unsigned long long kg_jiffies_64(void);
unsigned long long kg_ktime_get_ns(void);
long long kg_ktime_get(void);
unsigned long long kg_ktime_get_real_ns(void);
void kg_ktime_get_coarse_real_ts64(struct timespec64 *ts);
void kg_ktime_get_real_ts64(struct timespec64 *ts);
void kg_msleep(unsigned int msecs);
unsigned long kg_msleep_interruptible(unsigned int msecs);
void kg_usleep_range(unsigned long min_us, unsigned long max_us);
void kg_udelay(unsigned long usecs);
void kg_mdelay(unsigned long msecs);

// CR0 as the driver sees it. This kernel pins the write-protect bit (clearing
// it gives a WARNING and the bit comes back set), so the module never writes
// the register: a write only changes the driver's view of WP, which read_cr0
// reports back. The pointers the driver stores under "WP cleared" live in
// writable memory.
unsigned long kg_read_cr0(void);
void kg_write_cr0(unsigned long val);

// ---- files, devices, modules (glue/fs.c) ----
struct file *kg_fget(unsigned int fd);
void kg_fput(struct file *file);
struct file *kg_get_file(struct file *f);
long long kg_no_llseek(struct file *file, long long offset, int whence);
long long kg_noop_llseek(struct file *file, long long offset, int whence);
int kg_nonseekable_open(struct inode *inode, struct file *filp);
void kg_poll_wait(struct file *filp, struct wait_queue_head *wait_address,
                  struct poll_table_struct *p);
int kg_register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                       const char *name, const struct file_operations *fops);
void kg_unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                          const char *name);
int kg_get_unused_fd_flags(unsigned int flags);
void kg_put_unused_fd(unsigned int fd);
void kg_fd_install(unsigned int fd, struct file *file);
int kg_close_fd(unsigned int fd);
void kg_sb_start_write(struct super_block *sb);
void kg_sb_end_write(struct super_block *sb);
int kg_freeze_super(struct super_block *sb, int who);
int kg_thaw_super(struct super_block *sb, int who);

void kg_iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
                      unsigned long nr_segs, size_t count);
size_t kg_copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t kg_copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
void kg_iov_iter_advance(struct iov_iter *i, size_t bytes);
int kg_get_current_ioprio(void);
void kg_init_sync_kiocb(struct kiocb *kiocb, struct file *filp);

int kg_try_module_get(struct module *mod);
void kg_module_get(struct module *mod);
void kg_module_put(struct module *mod);
int kg_module_refcount(struct module *mod);

// ---- block layer (glue/block.c) ----
int kg_blk_status_to_errno(unsigned char status);
unsigned char kg_errno_to_blk_status(int error);
struct bio_set *kg_fs_bio_set(void);
int kg_bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
void kg_bioset_exit(struct bio_set *bs);
struct bio *kg_bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, unsigned int opf,
                                unsigned int gfp, struct bio_set *bs);
void kg_bio_get(struct bio *bio);
void kg_bio_put(struct bio *bio);
int kg_bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
void kg_bio_set_dev(struct bio *bio, struct block_device *bdev);
void kg_bio_associate_blkg_root(struct bio *bio);
void kg_bio_uninit(struct bio *bio);
void kg_bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table,
                 unsigned short max_vecs, unsigned int opf);
void kg_bio_endio(struct bio *bio);
struct bio *kg_bio_split(struct bio *bio, int sectors, unsigned int gfp, struct bio_set *bs);
void kg_bio_chain(struct bio *bio, struct bio *parent);
void kg_bio_advance(struct bio *bio, unsigned int bytes);
void kg_submit_bio(struct bio *bio);
void kg_submit_bio_noacct(struct bio *bio);
int kg_submit_bio_wait(struct bio *bio);
// The queue usage count that __submit_bio holds around a bio-based routine:
// given back, and taken again once the queue is not frozen (at once when the
// disk is dead). See blk_queue_exit in platform/blkdev.h.
void kg_blk_queue_exit(struct request_queue *q);
struct bio *kg_bio_split_to_limits(struct bio *bio);
void kg_blk_queue_reenter(struct request_queue *q);
void kg_blk_mq_freeze_queue(struct request_queue *q);
void kg_blk_mq_unfreeze_queue(struct request_queue *q);
void kg_bvec_iter_bvec(const struct bio_vec *bvecs, const struct bvec_iter *iter,
                       struct bio_vec *out);
void kg_bvec_iter_advance(const struct bio_vec *bvecs, struct bvec_iter *iter, unsigned int bytes);

int kg_register_blkdev(unsigned int major, const char *name);
void kg_unregister_blkdev(unsigned int major, const char *name);
struct gendisk *kg_blk_alloc_disk(int node);
int kg_add_disk(struct gendisk *disk);
void kg_del_gendisk(struct gendisk *disk);
int kg_disk_live(struct gendisk *disk);
void kg_put_disk(struct gendisk *disk);
void kg_set_capacity(struct gendisk *disk, unsigned long long sectors);
void kg_blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void kg_blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_sectors);
void kg_blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void kg_blk_queue_logical_block_size(struct request_queue *q, unsigned int size);
void kg_blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void kg_blk_queue_io_min(struct request_queue *q, unsigned int min);
void kg_blk_queue_virt_boundary(struct request_queue *q, unsigned long mask);
void kg_blk_queue_dma_alignment(struct request_queue *q, int mask);
void kg_blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void kg_blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max);
void kg_blk_queue_max_write_zeroes_sectors(struct request_queue *q, unsigned int max);
void kg_blk_queue_max_integrity_segments(struct request_queue *q, unsigned int segs);
// Open by number with the newer calling convention: mode holds the
// BLK_OPEN_* bits of the C++ side, a non-NULL holder makes the open exclusive.
struct block_device *kg_blkdev_get_by_dev(unsigned int dev, unsigned int mode, void *holder);
void kg_blkdev_put(struct block_device *bdev, void *holder);
int kg_freeze_bdev(struct block_device *bdev);
// Syncs the file system mounted on the device (fsync_bdev; kernels
// before 6.8 only).
void kg_holder_sync(struct block_device *bdev);
int kg_thaw_bdev(struct block_device *bdev);
int kg_sync_blockdev(struct block_device *bdev);
int kg_bdev_is_zoned(struct block_device *bdev);
// Calls fn for every block device of the disk's partition table (part_tbl,
// the whole disk first) under the disk's open_mutex.
void kg_disk_for_each_part(struct gendisk *disk, void (*fn)(struct block_device *));
// The file system mounted on the device: its holder when that holds it with
// fs_holder_ops; NULL otherwise (kernels from 6.6, which have no bd_super).
struct super_block *kg_bdev_mounted_sb(struct block_device *bdev);

// ---- privilege, CPU features, kernel text, freeze protection (glue/safety.c) ----
int kg_capable(int cap);
// Whether the kernel enabled indirect-branch tracking at boot.
int kg_cpu_ibt_enabled(void);
long kg_copy_from_kernel_nofault(void *dst, const void *src, size_t size);
// The freeze protection around a write to a file, as kernel_write takes it.
void kg_file_start_write(struct file *file);
void kg_file_end_write(struct file *file);

#ifdef __cplusplus
}
#endif
