// Spin locks: the kernel's, opaque to C++ (only size and alignment are
// known). An unlocked spin lock is all zeros in this kernel configuration
// (checked by kmod/glue/layout.c), which is what DEFINE_SPINLOCK produces.
#pragma once

#include "platform/context.h"
#include "platform/types.h"

typedef struct alignas(KALIGN_spinlock) spinlock {
    unsigned char __kl_opaque[KSIZE_spinlock];
} spinlock_t;
KL_RECORD(spinlock_t, spinlock);

#define __SPIN_LOCK_UNLOCKED(name)                                                                 \
    {}
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

static inline void spin_lock_init(spinlock_t *lock) {
    kg_spin_lock_init(lock);
}
static inline void spin_lock(spinlock_t *lock) {
    kg_spin_lock(lock);
}
static inline void spin_unlock(spinlock_t *lock) {
    kg_spin_unlock(lock);
}
static inline int spin_trylock(spinlock_t *lock) {
    return kg_spin_trylock(lock);
}
static inline void spin_lock_irq(spinlock_t *lock) {
    kg_spin_lock_irq(lock);
}
static inline void spin_unlock_irq(spinlock_t *lock) {
    kg_spin_unlock_irq(lock);
}
static inline unsigned long _spin_lock_irqsave(spinlock_t *lock) {
    return kg_spin_lock_irqsave(lock);
}
static inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
    kg_spin_unlock_irqrestore(lock, flags);
}
static inline void spin_lock_bh(spinlock_t *lock) {
    kg_spin_lock_bh(lock);
}
static inline void spin_unlock_bh(spinlock_t *lock) {
    kg_spin_unlock_bh(lock);
}
static inline bool spin_is_locked(spinlock_t *lock) {
    return kg_spin_is_locked(lock) != 0;
}

#define spin_lock_irqsave(lock, flags)                                                             \
    do {                                                                                           \
        (flags) = _spin_lock_irqsave(lock);                                                        \
    } while (0)
#define assert_spin_locked(lock) ((void)(lock))
