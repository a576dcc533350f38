// SPDX-License-Identifier: GPL-2.0
// Record layouts and constants of the kernel the module is built against.
//
// Kbuild compiles this file to assembly only (like the kernel's own
// asm-offsets.c); the Kbuild file turns every DEFINE into a #define of
// kernel_layout.h, which the C++ side's platform headers use to lay out the
// records the driver touches and to static_assert every field offset. A
// record that changes in the kernel changes the header, and a C++ record that
// no longer matches fails the C++ build.
//
// REC(name, type): size and alignment.  FLD(name, type, field, path): offset
// and end of one field (path may reach into a nested member).  CST(name): a
// constant, a flag or an enum value.
#include <linux/kbuild.h>
#include <linux/version.h>

#include "glue.h"

#include <linux/bio.h>
#include <linux/blkdev.h>
#include <linux/completion.h>
#include <linux/errno.h>
#include <linux/falloc.h>
#include <linux/fdtable.h>
#include <linux/fs.h>
#include <linux/ioprio.h>
#include <linux/kallsyms.h>
#include <linux/mm_types.h>
#include <linux/mutex.h>
#include <linux/ratelimit.h>
#include <linux/rbtree.h>
#include <linux/rwsem.h>
#include <linux/workqueue.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/swait.h>
#include <linux/uio.h>
#include <linux/wait.h>
#include <linux/poll.h>
#include <asm/processor-flags.h>

#include <linux/lockdep.h>

// Both statements depend on DEFINE from linux/kbuild.h, which puts each value into the assembly as
// an immediate, so every value must be a compile-time constant. The name is pasted into the symbol
// and must be a single identifier, which is why it is given apart from the type: REC(bio, struct
// bio) yields KSIZE_bio and KALIGN_bio.
#define REC(name, type)                                                                            \
    DEFINE(KSIZE_##name, sizeof(type));                                                            \
    DEFINE(KALIGN_##name, __alignof__(type))
// The null pointer is never dereferenced, since sizeof does not evaluate its operand. For the
// second field of a 64-bit iovec, iov_len, this gives offset 8 and end 16. Having the end as well
// exposes a field that changed size without moving. Bit-fields cannot be listed, as neither
// offsetof nor sizeof accepts them.
#define FLD(name, type, field, path)                                                               \
    DEFINE(KOFF_##name##_##field, offsetof(type, path));                                           \
    DEFINE(KEND_##name##_##field, offsetof(type, path) + sizeof(((type *)0)->path))
// The pasted name stays as written, but the second use is macro-expanded before DEFINE turns it
// into text. The expansion therefore lands in the assembler string and must not contain quotes of
// its own.
#define CST(name) DEFINE(KC_##name, name)

void vsk_layout(void);
void vsk_layout(void) {
    // Basic records whose layout C++ declares the same way.
    REC(list_head, struct list_head);
    REC(rb_node, struct rb_node);
    FLD(rb_node, struct rb_node, __rb_parent_color, __rb_parent_color);
    FLD(rb_node, struct rb_node, rb_right, rb_right);
    FLD(rb_node, struct rb_node, rb_left, rb_left);
    REC(rb_root, struct rb_root);
    REC(atomic_t, atomic_t);
    REC(atomic64_t, atomic64_t);
    REC(atomic_long_t, atomic_long_t);
    REC(timespec64, struct timespec64);
    FLD(timespec64, struct timespec64, tv_sec, tv_sec);
    FLD(timespec64, struct timespec64, tv_nsec, tv_nsec);

    // Locks and wait queues: opaque to C++ except what constant initialisers need.
    REC(spinlock, spinlock_t);
    // With lock debugging an unlocked lock is not all zeros: the constant
    // initialisers write these fields (the lock-dependency map may stay zero:
    // a lock in static storage is its own class, named by its symbol).
#ifdef CONFIG_DEBUG_SPINLOCK
    FLD(spinlock, spinlock_t, magic, rlock.magic);
    FLD(spinlock, spinlock_t, owner_cpu, rlock.owner_cpu);
    FLD(spinlock, spinlock_t, owner, rlock.owner);
    CST(SPINLOCK_MAGIC);
#endif
    REC(lock_class_key, struct lock_class_key);
    REC(semaphore, struct semaphore);
    FLD(semaphore, struct semaphore, lock, lock);
    FLD(semaphore, struct semaphore, count, count);
    FLD(semaphore, struct semaphore, wait_list, wait_list);
    REC(mutex, struct mutex);
    FLD(mutex, struct mutex, wait_lock, wait_lock);
    FLD(mutex, struct mutex, wait_list, wait_list);
#ifdef CONFIG_DEBUG_MUTEXES
    FLD(mutex, struct mutex, magic, magic);
#endif
    REC(rw_semaphore, struct rw_semaphore);
    FLD(rw_semaphore, struct rw_semaphore, wait_lock, wait_lock);
    FLD(rw_semaphore, struct rw_semaphore, wait_list, wait_list);
#ifdef CONFIG_DEBUG_RWSEMS
    FLD(rw_semaphore, struct rw_semaphore, magic, magic);
#endif
    REC(wait_queue_head, struct wait_queue_head);
    FLD(wait_queue_head, struct wait_queue_head, lock, lock);
    FLD(wait_queue_head, struct wait_queue_head, head, head);
    REC(wait_queue_entry, struct wait_queue_entry);
    FLD(wait_queue_entry, struct wait_queue_entry, flags, flags);
    FLD(wait_queue_entry, struct wait_queue_entry, private_data, private);
    FLD(wait_queue_entry, struct wait_queue_entry, func, func);
    FLD(wait_queue_entry, struct wait_queue_entry, entry, entry);
    REC(ratelimit_state, struct ratelimit_state);
    FLD(ratelimit_state, struct ratelimit_state, lock, lock);
    FLD(ratelimit_state, struct ratelimit_state, interval, interval);
    FLD(ratelimit_state, struct ratelimit_state, burst, burst);
    FLD(ratelimit_state, struct ratelimit_state, printed, printed);
    FLD(ratelimit_state, struct ratelimit_state, missed, missed);
    FLD(ratelimit_state, struct ratelimit_state, begin, begin);
    CST(DEFAULT_RATELIMIT_INTERVAL);
    CST(DEFAULT_RATELIMIT_BURST);
    REC(completion, struct completion);
    FLD(completion, struct completion, done, done);
    FLD(completion, struct completion, wait_lock, wait.lock);
    FLD(completion, struct completion, wait_head, wait.task_list);

    // Memory.
    REC(page, struct page);
    FLD(page, struct page, flags, flags);
    FLD(page, struct page, private_, private);

    // Tasks.
    REC(task_struct, struct task_struct);
    FLD(task_struct, struct task_struct, __state, __state);
    FLD(task_struct, struct task_struct, flags, flags);
    FLD(task_struct, struct task_struct, pid, pid);
    FLD(task_struct, struct task_struct, tgid, tgid);
    FLD(task_struct, struct task_struct, real_parent, real_parent);
    FLD(task_struct, struct task_struct, group_leader, group_leader);
    FLD(task_struct, struct task_struct, comm, comm);
    FLD(task_struct, struct task_struct, files, files);
    FLD(task_struct, struct task_struct, sighand, sighand);
    FLD(task_struct, struct task_struct, bio_list, bio_list);
    REC(sighand_struct, struct sighand_struct);
    FLD(sighand_struct, struct sighand_struct, siglock, siglock);
    FLD(sighand_struct, struct sighand_struct, action, action);
    REC(k_sigaction, struct k_sigaction);
    FLD(k_sigaction, struct k_sigaction, sa_handler, sa.sa_handler);

    // Block layer.
    REC(bio_vec, struct bio_vec);
    FLD(bio_vec, struct bio_vec, bv_page, bv_page);
    FLD(bio_vec, struct bio_vec, bv_len, bv_len);
    FLD(bio_vec, struct bio_vec, bv_offset, bv_offset);
    REC(bvec_iter, struct bvec_iter);
    FLD(bvec_iter, struct bvec_iter, bi_sector, bi_sector);
    FLD(bvec_iter, struct bvec_iter, bi_size, bi_size);
    FLD(bvec_iter, struct bvec_iter, bi_idx, bi_idx);
    FLD(bvec_iter, struct bvec_iter, bi_bvec_done, bi_bvec_done);
    REC(bio, struct bio);
    FLD(bio, struct bio, bi_next, bi_next);
    FLD(bio, struct bio, bi_bdev, bi_bdev);
    FLD(bio, struct bio, bi_opf, bi_opf);
    FLD(bio, struct bio, bi_flags, bi_flags);
    FLD(bio, struct bio, bi_ioprio, bi_ioprio);
    FLD(bio, struct bio, bi_status, bi_status);
    FLD(bio, struct bio, __bi_remaining, __bi_remaining);
    FLD(bio, struct bio, bi_iter, bi_iter);
    FLD(bio, struct bio, bi_end_io, bi_end_io);
    FLD(bio, struct bio, bi_private, bi_private);
    FLD(bio, struct bio, bi_blkg, bi_blkg);
    FLD(bio, struct bio, bi_vcnt, bi_vcnt);
    FLD(bio, struct bio, bi_max_vecs, bi_max_vecs);
    FLD(bio, struct bio, __bi_cnt, __bi_cnt);
    FLD(bio, struct bio, bi_io_vec, bi_io_vec);
    FLD(bio, struct bio, bi_pool, bi_pool);
    REC(bio_list, struct bio_list);
    FLD(bio_list, struct bio_list, head, head);
    FLD(bio_list, struct bio_list, tail, tail);
    REC(bio_set, struct bio_set);
    REC(work_struct, struct work_struct);
    // The fields the C++ side declares (KL_DECL_block_device_* in
    // platform/blkdev.h), in whatever order this kernel has them; what a
    // kernel lacks, the C++ side offers as a view over what it has.
    REC(block_device, struct block_device);
    FLD(block_device, struct block_device, bd_start_sect, bd_start_sect);
    FLD(block_device, struct block_device, bd_nr_sectors, bd_nr_sectors);
    FLD(block_device, struct block_device, bd_dev, bd_dev);
    FLD(block_device, struct block_device, bd_disk, bd_disk);
    FLD(block_device, struct block_device, bd_queue, bd_queue);
    FLD(block_device, struct block_device, bd_fsfreeze_mutex, bd_fsfreeze_mutex);
#if VSK_API_FS_HOLDER
    FLD(block_device, struct block_device, bd_holder, bd_holder);
#else
    // The holder as the driver knows it: the mounted file system's super
    // block. (This kernel's own bd_holder of a mount is the file system
    // type, so it is not offered.)
    FLD(block_device, struct block_device, bd_holder, bd_super);
#endif
#if VSK_API_BLK_MODE
    FLD(block_device, struct block_device, bd_holder_ops, bd_holder_ops);
    FLD(block_device, struct block_device, bd_holder_lock, bd_holder_lock);
    REC(blk_holder_ops, struct blk_holder_ops);
    FLD(blk_holder_ops, struct blk_holder_ops, mark_dead, mark_dead);
    FLD(blk_holder_ops, struct blk_holder_ops, sync, sync);
    CST(BLK_OPEN_READ);
    CST(BLK_OPEN_WRITE);
    CST(BLK_OPEN_EXCL);
#endif
#if VSK_API_BD_FLAGS
    FLD(block_device, struct block_device, __bd_flags, __bd_flags);
    CST(BD_PARTNO);
    CST(BD_HAS_SUBMIT_BIO);
#else
    FLD(block_device, struct block_device, bd_partno, bd_partno);
#endif
    REC(gendisk, struct gendisk);
    FLD(gendisk, struct gendisk, major, major);
    FLD(gendisk, struct gendisk, first_minor, first_minor);
    FLD(gendisk, struct gendisk, minors, minors);
    FLD(gendisk, struct gendisk, disk_name, disk_name);
    FLD(gendisk, struct gendisk, part0, part0);
    FLD(gendisk, struct gendisk, fops, fops);
    FLD(gendisk, struct gendisk, queue, queue);
    FLD(gendisk, struct gendisk, private_data, private_data);
    FLD(gendisk, struct gendisk, flags, flags);
    REC(request_queue, struct request_queue);
    FLD(request_queue, struct request_queue, queuedata, queuedata);
    FLD(request_queue, struct request_queue, queue_flags, queue_flags);
    FLD(request_queue, struct request_queue, disk, disk);
    FLD(request_queue, struct request_queue, limits, limits);
    REC(queue_limits, struct queue_limits);
    FLD(queue_limits, struct queue_limits, max_hw_sectors, max_hw_sectors);
    FLD(queue_limits, struct queue_limits, max_dev_sectors, max_dev_sectors);
    FLD(queue_limits, struct queue_limits, max_sectors, max_sectors);
    FLD(queue_limits, struct queue_limits, max_segment_size, max_segment_size);
    REC(block_device_operations, struct block_device_operations);
    FLD(block_device_operations, struct block_device_operations, submit_bio, submit_bio);
    FLD(block_device_operations, struct block_device_operations, poll_bio, poll_bio);
    FLD(block_device_operations, struct block_device_operations, open, open);
    FLD(block_device_operations, struct block_device_operations, release, release);
    FLD(block_device_operations, struct block_device_operations, ioctl, ioctl);
    FLD(block_device_operations, struct block_device_operations, compat_ioctl, compat_ioctl);
    FLD(block_device_operations, struct block_device_operations, getgeo, getgeo);
    FLD(block_device_operations, struct block_device_operations, owner, owner);

    // Files.
    REC(inode, struct inode);
    FLD(inode, struct inode, i_mode, i_mode);
    FLD(inode, struct inode, i_flags, i_flags);
    FLD(inode, struct inode, i_sb, i_sb);
    FLD(inode, struct inode, i_ino, i_ino);
    FLD(inode, struct inode, i_rdev, i_rdev);
    FLD(inode, struct inode, i_size, i_size);
    FLD(inode, struct inode, i_private, i_private);
    REC(file, struct file);
    FLD(file, struct file, f_iocb_flags, f_iocb_flags);
    FLD(file, struct file, f_inode, f_inode);
    FLD(file, struct file, f_op, f_op);
    FLD(file, struct file, f_count, f_count);
    FLD(file, struct file, f_flags, f_flags);
    FLD(file, struct file, f_mode, f_mode);
    FLD(file, struct file, f_pos, f_pos);
    FLD(file, struct file, private_data, private_data);
    FLD(file, struct file, f_mapping, f_mapping);
    REC(file_operations, struct file_operations);
    FLD(file_operations, struct file_operations, owner, owner);
    FLD(file_operations, struct file_operations, llseek, llseek);
    FLD(file_operations, struct file_operations, read, read);
    FLD(file_operations, struct file_operations, write, write);
    FLD(file_operations, struct file_operations, read_iter, read_iter);
    FLD(file_operations, struct file_operations, write_iter, write_iter);
    FLD(file_operations, struct file_operations, poll, poll);
    FLD(file_operations, struct file_operations, unlocked_ioctl, unlocked_ioctl);
    FLD(file_operations, struct file_operations, compat_ioctl, compat_ioctl);
    FLD(file_operations, struct file_operations, mmap, mmap);
    FLD(file_operations, struct file_operations, open, open);
    FLD(file_operations, struct file_operations, flush, flush);
    FLD(file_operations, struct file_operations, release, release);
    FLD(file_operations, struct file_operations, fsync, fsync);
    FLD(file_operations, struct file_operations, fallocate, fallocate);
    REC(kiocb, struct kiocb);
    FLD(kiocb, struct kiocb, ki_filp, ki_filp);
    FLD(kiocb, struct kiocb, ki_pos, ki_pos);
    FLD(kiocb, struct kiocb, ki_complete, ki_complete);
    FLD(kiocb, struct kiocb, private_data, private);
    FLD(kiocb, struct kiocb, ki_flags, ki_flags);
    FLD(kiocb, struct kiocb, ki_ioprio, ki_ioprio);
    REC(iovec, struct iovec);
    FLD(iovec, struct iovec, iov_base, iov_base);
    FLD(iovec, struct iovec, iov_len, iov_len);
    REC(iov_iter, struct iov_iter);
    FLD(iov_iter, struct iov_iter, data_source, data_source);
    FLD(iov_iter, struct iov_iter, iov_offset, iov_offset);
    FLD(iov_iter, struct iov_iter, count, count);
    FLD(iov_iter, struct iov_iter, nr_segs, nr_segs);
    REC(super_block, struct super_block);
    FLD(super_block, struct super_block, s_dev, s_dev);
    FLD(super_block, struct super_block, s_blocksize_bits, s_blocksize_bits);
    FLD(super_block, struct super_block, s_blocksize, s_blocksize);
    FLD(super_block, struct super_block, s_magic, s_magic);
    FLD(super_block, struct super_block, s_bdev, s_bdev);
    FLD(super_block, struct super_block, s_id, s_id);
    FLD(super_block, struct super_block, s_fs_info, s_fs_info);

    // Constants.
    CST(LINUX_VERSION_CODE);
    CST(PAGE_SHIFT);
    CST(PAGE_SIZE);
    CST(NR_CPUS);
    CST(HZ);
    CST(TASK_COMM_LEN);
    CST(DISK_NAME_LEN);
    CST(_NSIG);
    CST(GFP_KERNEL);
    CST(GFP_ATOMIC);
    CST(GFP_NOWAIT);
    CST(GFP_NOIO);
    CST(GFP_NOFS);
    CST(__GFP_HIGH);
    CST(__GFP_IO);
    CST(__GFP_FS);
    CST(__GFP_ZERO);
    CST(__GFP_DIRECT_RECLAIM);
    CST(__GFP_KSWAPD_RECLAIM);
    CST(__GFP_NOWARN);
    CST(__GFP_NORETRY);
    CST(SLAB_HWCACHE_ALIGN);
    CST(SLAB_RECLAIM_ACCOUNT);
    CST(ARCH_KMALLOC_MINALIGN);
    CST(L1_CACHE_BYTES);
    CST(KMALLOC_MAX_SIZE);
    CST(TASK_RUNNING);
    CST(TASK_INTERRUPTIBLE);
    CST(TASK_UNINTERRUPTIBLE);
    CST(TASK_NORMAL);
    CST(TASK_WAKEKILL);
    CST(TASK_KILLABLE);
    CST(PF_KTHREAD);
    CST(PF_NOFREEZE);
    CST(PF_LOCAL_THROTTLE);
    CST(PF_MEMALLOC_NOIO);
    CST(PF_MEMALLOC);
    CST(PF_MEMALLOC_NOFS);
    CST(PF_EXITING);
    CST(TIF_SIGPENDING);
    CST(MAX_SCHEDULE_TIMEOUT);
    CST(WQ_FLAG_EXCLUSIVE);
    CST(ITER_SOURCE);
    CST(ITER_DEST);
    CST(IOPRIO_CLASS_SHIFT);
    CST(IOPRIO_CLASS_NONE);
    CST(IOPRIO_CLASS_RT);
    CST(IOPRIO_CLASS_BE);
    CST(IOPRIO_CLASS_IDLE);
    CST(IOPRIO_BE_NORM);
    CST(IOPRIO_DEFAULT);
    CST(FALLOC_FL_KEEP_SIZE);
    CST(FALLOC_FL_PUNCH_HOLE);
    CST(FALLOC_FL_ZERO_RANGE);
    CST(FMODE_READ);
    CST(FMODE_WRITE);
    CST(FMODE_LSEEK);
    CST(FMODE_PREAD);
    CST(FMODE_PWRITE);
#if !VSK_API_BLK_MODE
    CST(FMODE_EXCL);
#endif
    CST(FMODE_NOWAIT);
    CST(MAX_LFS_FILESIZE);
    CST(EPOLLIN);
    CST(EPOLLOUT);
    CST(EPOLLERR);
    CST(EPOLLHUP);
    CST(EPOLLRDNORM);
    CST(EPOLLWRNORM);
    CST(DEFAULT_POLLMASK);
    CST(CHRDEV_MAJOR_MAX);
    CST(O_RDONLY);
    CST(O_WRONLY);
    CST(O_RDWR);
    CST(O_CREAT);
    CST(O_EXCL);
    CST(O_TRUNC);
    CST(O_APPEND);
    CST(O_NONBLOCK);
    CST(O_DIRECT);
    CST(O_LARGEFILE);
    CST(O_CLOEXEC);
    CST(S_IFMT);
    CST(S_IFREG);
    CST(S_IMMUTABLE);
    CST(S_IFDIR);
    CST(S_IFCHR);
    CST(S_IFBLK);
#if VSK_API_FS_HOLDER
    CST(FREEZE_HOLDER_KERNEL);
    CST(FREEZE_HOLDER_USERSPACE);
#endif
    CST(SB_UNFROZEN);
    CST(SB_FREEZE_WRITE);
    CST(SB_FREEZE_COMPLETE);
    CST(MINORBITS);
    CST(REQ_OP_BITS);
    CST(REQ_OP_READ);
    CST(REQ_OP_WRITE);
    CST(REQ_OP_FLUSH);
    CST(REQ_OP_DISCARD);
    CST(REQ_OP_SECURE_ERASE);
    CST(REQ_OP_WRITE_ZEROES);
    CST(REQ_SYNC);
    CST(REQ_META);
    CST(REQ_PRIO);
    CST(REQ_NOMERGE);
    CST(REQ_IDLE);
    CST(REQ_FUA);
    CST(REQ_PREFLUSH);
    CST(REQ_RAHEAD);
    CST(REQ_NOWAIT);
    CST(BLK_STS_OK);
    CST(BLK_STS_NOTSUPP);
    CST(BLK_STS_TIMEOUT);
    CST(BLK_STS_NOSPC);
    CST(BLK_STS_RESOURCE);
    CST(BLK_STS_IOERR);
    CST(BLK_STS_AGAIN);
    CST(BIO_CLONED);
    CST(BIO_CHAIN);
    CST(BIO_REMAPPED);
    CST(BIO_POOL_SIZE);
    CST(BIOSET_NEED_BVECS);
    CST(BIOSET_NEED_RESCUER);
    CST(GENHD_FL_REMOVABLE);
    CST(GENHD_FL_HIDDEN);
    CST(GENHD_FL_NO_PART);
    CST(NUMA_NO_NODE);
    CST(KSYM_NAME_LEN);
    // Its definition holds a format string, which must not reach the assembler.
    enum { vsk_ksym_symbol_len = KSYM_SYMBOL_LEN };
    DEFINE(KC_KSYM_SYMBOL_LEN, vsk_ksym_symbol_len);
    CST(X86_CR0_WP);
    CST(SIGKILL);
    CST(SIGTERM);
    CST(SIGINT);
    CST(SIGSTOP);
    CST(SIGCONT);
    CST(SIGUSR1);
    CST(SIGUSR2);
    CST(SIGPIPE);
    CST(SIGCHLD);
}
