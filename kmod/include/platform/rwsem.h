/* SPDX-License-Identifier: GPL-2.0 */
// Reader-writer semaphores: the kernel's. Only what the constant initialiser
// writes is listed (the wait lock, the wait list and, with rwsem debugging,
// the magic: the semaphore's address); everything else starts as zeros.
#pragma once

#include "platform/list.h"
#include "platform/lockdep.h"
#include "platform/spinlock.h"
#include "platform/types.h"

// Gives C++ the kernel's reader-writer semaphore and passes its operations on to the kg_ glue
// functions. A semaphore is set up first, statically by DECLARE_RWSEM or at run time by
// init_rwsem. It is then taken for reading or writing and released by the up_ function of the same
// mode; after downgrade_write the hold counts as a read and ends with up_read. The fields stay in
// the kernel's memory order, since the gaps between them are sized from its offsets.
struct alignas(KALIGN_rw_semaphore) rw_semaphore {
    KL_FIRST(rw_semaphore, wait_lock)
    spinlock_t wait_lock;
    KL_GAP(rw_semaphore, wait_lock, wait_list)
    struct list_head wait_list;
#ifdef KOFF_rw_semaphore_magic
    KL_GAP(rw_semaphore, wait_list, magic)
    void *magic; // the semaphore's own address
    KL_TAIL(rw_semaphore, magic)
#else
    KL_TAIL(rw_semaphore, wait_list)
#endif
};
KL_RECORD(struct rw_semaphore, rw_semaphore);
KL_CHECK(struct rw_semaphore, rw_semaphore, wait_lock);
KL_CHECK(struct rw_semaphore, rw_semaphore, wait_list);

#ifdef KOFF_rw_semaphore_magic
// The comma is part of the macro, so the initialiser stays well formed when there is no magic
// field.
#define __RWSEM_MAGIC_INITIALIZER(name) , .magic = &(name)
#else
#define __RWSEM_MAGIC_INITIALIZER(name)
#endif
// The name is needed because an empty list head points to itself; zeroed links would not be an
// empty list.
#define __RWSEM_INITIALIZER(name)                                                                  \
    {                                                                                              \
        .wait_lock = __SPIN_LOCK_UNLOCKED((name).wait_lock),                                       \
        .wait_list = LIST_HEAD_INIT((name).wait_list) __RWSEM_MAGIC_INITIALIZER(name)              \
    }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

// Semaphores initialised by the same line share one lockdep class.
#define init_rwsem(sem) KL_WITH_CLASS(kg_init_rwsem_key, sem)
static inline void down_read(struct rw_semaphore *sem) {
    kg_down_read(sem);
}
// Returns 0 with the semaphore held, or -EINTR with nothing held, in which case up_read must not
// follow.
static inline int down_read_interruptible(struct rw_semaphore *sem) {
    return kg_down_read_interruptible(sem);
}
// Returns 1 when taken and 0 when not, the reverse of down_trylock on a counting semaphore.
static inline int down_read_trylock(struct rw_semaphore *sem) {
    return kg_down_read_trylock(sem);
}
static inline void up_read(struct rw_semaphore *sem) {
    kg_up_read(sem);
}
static inline void down_write(struct rw_semaphore *sem) {
    kg_down_write(sem);
}
static inline int down_write_killable(struct rw_semaphore *sem) {
    return kg_down_write_killable(sem);
}
static inline int down_write_trylock(struct rw_semaphore *sem) {
    return kg_down_write_trylock(sem);
}
static inline void up_write(struct rw_semaphore *sem) {
    kg_up_write(sem);
}
// No other writer can get in between the write hold and the read hold.
static inline void downgrade_write(struct rw_semaphore *sem) {
    kg_downgrade_write(sem);
}
static inline bool rwsem_is_locked(struct rw_semaphore *sem) {
    return kg_rwsem_is_locked(sem) != 0;
}
