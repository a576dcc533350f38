// Sleeping mutual exclusion: the kernel's mutex. Only the wait list is
// listed, for the constant initialiser; everything else starts as zeros.
#pragma once

#include "platform/list.h"
#include "platform/types.h"

struct alignas(KALIGN_mutex) mutex {
    KL_FIRST(mutex, wait_list)
    struct list_head wait_list;
    KL_TAIL(mutex, wait_list)
};
KL_RECORD(struct mutex, mutex);
KL_CHECK(struct mutex, mutex, wait_list);

#define __MUTEX_INITIALIZER(name)                                                                  \
    { .wait_list = LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

static inline void mutex_init(struct mutex *lock) {
    kg_mutex_init(lock);
}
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
