// Reader-writer semaphores: the kernel's. Only the wait list is listed, for
// the constant initialiser; everything else starts as zeros.
#pragma once

#include "platform/list.h"
#include "platform/types.h"

struct alignas(KALIGN_rw_semaphore) rw_semaphore {
    KL_FIRST(rw_semaphore, wait_list)
    struct list_head wait_list;
    KL_TAIL(rw_semaphore, wait_list)
};
KL_RECORD(struct rw_semaphore, rw_semaphore);
KL_CHECK(struct rw_semaphore, rw_semaphore, wait_list);

#define __RWSEM_INITIALIZER(name)                                                                  \
    { .wait_list = LIST_HEAD_INIT((name).wait_list) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

static inline void init_rwsem(struct rw_semaphore *sem) {
    kg_init_rwsem(sem);
}
static inline void down_read(struct rw_semaphore *sem) {
    kg_down_read(sem);
}
static inline int down_read_interruptible(struct rw_semaphore *sem) {
    return kg_down_read_interruptible(sem);
}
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
static inline void downgrade_write(struct rw_semaphore *sem) {
    kg_downgrade_write(sem);
}
static inline bool rwsem_is_locked(struct rw_semaphore *sem) {
    return kg_rwsem_is_locked(sem) != 0;
}
