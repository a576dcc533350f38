/* SPDX-License-Identifier: GPL-2.0 */
// Spin locks: the kernel's, opaque to C++ (only size and alignment are
// known). An unlocked spin lock is all zeros, except with lock debugging
// (the debug kernel), where it carries a magic number and "no owner"
// (glue/layout.c gives their places); __SPIN_LOCK_UNLOCKED writes those, so
// DEFINE_SPINLOCK stays a constant initialiser. Its dependency map stays
// zero: lockdep makes a lock in static storage a class of its own.
#pragma once

#include "platform/context.h"
#include "platform/lockdep.h"
#include "platform/types.h"

typedef struct alignas(KALIGN_spinlock) spinlock {
    unsigned char __kl_opaque[KSIZE_spinlock];
} spinlock_t;
KL_RECORD(spinlock_t, spinlock);

// Writes the low `bytes` bytes of value at `at` (little-endian), at compile time.
constexpr void kl_put_bytes(unsigned char *to, unsigned long at, unsigned long long value,
                            unsigned long bytes) {
    for (unsigned long i = 0; i < bytes; i++)
        to[at + i] = (unsigned char)(value >> (8 * i));
}

constexpr spinlock_t kl_spin_lock_unlocked() {
    spinlock_t lock{};
#ifdef KOFF_spinlock_magic
    kl_put_bytes(lock.__kl_opaque, KOFF_spinlock_magic, KC_SPINLOCK_MAGIC,
                 KEND_spinlock_magic - KOFF_spinlock_magic);
    kl_put_bytes(lock.__kl_opaque, KOFF_spinlock_owner_cpu, ~0ull,
                 KEND_spinlock_owner_cpu - KOFF_spinlock_owner_cpu);
    kl_put_bytes(lock.__kl_opaque, KOFF_spinlock_owner, ~0ull,
                 KEND_spinlock_owner - KOFF_spinlock_owner);
#endif
    return lock;
}

#define __SPIN_LOCK_UNLOCKED(name) kl_spin_lock_unlocked()
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

// Each call site is a lock class of its own, as with the kernel's macro.
#define spin_lock_init(lock) KL_WITH_CLASS(kg_spin_lock_init_key, lock)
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
