/* SPDX-License-Identifier: GPL-2.0 */
// Spin locks. A holder runs in atomic context: the lock raises the thread's
// preempt count (so might_sleep() under it reports), and the _irq variants
// also mask interrupts. A ranked lock is checked against the lock order.
#pragma once

#include "platform/types.h"
#include "platform/context.h"

typedef struct spinlock {
    int locked; // 0 free, 1 held; changed only with atomic builtins
    int rank;   // lock-order rank, 0 unranked (see lockdep_set_rank)
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name)                                                                 \
    { 0, 0 }
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

static inline void spin_lock_init(spinlock_t *lock) {
    lock->locked = 0;
    lock->rank = 0;
}

void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock); // 1 when taken, 0 when busy; never spins
void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
unsigned long _spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
bool spin_is_locked(spinlock_t *lock);

#define spin_lock_irqsave(lock, flags)                                                             \
    do {                                                                                           \
        (flags) = _spin_lock_irqsave(lock);                                                        \
    } while (0)
#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)
#define assert_spin_locked(lock) ((void)0)
