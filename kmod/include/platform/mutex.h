/* SPDX-License-Identifier: GPL-2.0 */
// Sleeping mutual exclusion: the kernel's mutex. Only what the constant
// initialiser writes is listed (the wait lock, the wait list and, with mutex
// debugging, the magic: the mutex's address); everything else starts as zeros.
#pragma once

#include "platform/list.h"
#include "platform/lockdep.h"
#include "platform/spinlock.h"
#include "platform/types.h"

struct alignas(KALIGN_mutex) mutex {
    KL_FIRST(mutex, wait_lock)
    spinlock_t wait_lock;
    KL_GAP(mutex, wait_lock, wait_list)
    struct list_head wait_list;
#ifdef KOFF_mutex_magic
    KL_GAP(mutex, wait_list, magic)
    void *magic; // the mutex's own address
    KL_TAIL(mutex, magic)
#else
    KL_TAIL(mutex, wait_list)
#endif
};
KL_RECORD(struct mutex, mutex);
KL_CHECK(struct mutex, mutex, wait_lock);
KL_CHECK(struct mutex, mutex, wait_list);

#ifdef KOFF_mutex_magic
#define __MUTEX_MAGIC_INITIALIZER(name) , .magic = &(name)
#else
#define __MUTEX_MAGIC_INITIALIZER(name)
#endif
#define __MUTEX_INITIALIZER(name)                                                                  \
    {                                                                                              \
        .wait_lock = __SPIN_LOCK_UNLOCKED((name).wait_lock),                                       \
        .wait_list = LIST_HEAD_INIT((name).wait_list) __MUTEX_MAGIC_INITIALIZER(name)              \
    }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

#define mutex_init(lock) KL_WITH_CLASS(kg_mutex_init_key, lock)
static inline void mutex_lock(struct mutex *lock) {
    kg_mutex_lock(lock);
}
static inline int mutex_lock_interruptible(struct mutex *lock) {
    return kg_mutex_lock_interruptible(lock);
}
static inline int mutex_trylock(struct mutex *lock) {
    return kg_mutex_trylock(lock);
}
static inline void mutex_unlock(struct mutex *lock) {
    kg_mutex_unlock(lock);
}
static inline bool mutex_is_locked(struct mutex *lock) {
    return kg_mutex_is_locked(lock) != 0;
}
static inline void mutex_destroy(struct mutex *lock) {
    (void)lock;
}
