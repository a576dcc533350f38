// SPDX-License-Identifier: GPL-2.0
#include <atomic>
#include <thread>

#include "platform/spinlock.h"
#include "platform/model/bugs.h"
#include "platform/model/spinlock.h"
#include "kernel/context_internal.h"

namespace {

// Spin locks built on one flag per lock, taken by atomic exchange and wrapped in preemption,
// interrupt and context bookkeeping. Taking a lock turns interrupts off (irq forms), then
// preemption, records the lock's rank and last wins the flag; release undoes these steps in
// reverse. The irq forms add their steps around spin_lock and spin_unlock.
std::atomic<spinlock_t *> hooked_lock{nullptr};
std::atomic<spin_model_acquire_hook_t> acquire_hook{nullptr};

void arch_spin_lock(spinlock_t *lock) {
    for (unsigned spins = 0;; spins++) {
        // After a failed exchange the inner loop only reads, so waiters do not keep pulling the
        // cache line away from the holder.
        if (!__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE))
            return;
        // Host threads may be preempted while holding the lock; let them run.
        while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED)) {
            if (++spins % 64 == 0)
                std::this_thread::yield();
        }
    }
}

void arch_spin_unlock(spinlock_t *lock) {
    if (!__atomic_load_n(&lock->locked, __ATOMIC_RELAXED))
        platform_report_bug("spin_unlock of a spin lock that is not held (%p)", (void *)lock);
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

} // namespace

// A null lock or null hook clears both. While clearing, acquire_hook goes null before hooked_lock
// does, so spin_lock tests the hook it loaded before calling it.
void spin_model_set_acquire_hook(spinlock_t *lock, spin_model_acquire_hook_t hook) {
    acquire_hook.store(lock ? hook : nullptr);
    hooked_lock.store(hook ? lock : nullptr);
}

void spin_lock(spinlock_t *lock) {
    if (hooked_lock.load(std::memory_order_relaxed) == lock) {
        if (spin_model_acquire_hook_t hook = acquire_hook.load())
            hook();
    }
    preempt_disable();
    context_lock_acquired(lock->rank, "spin lock");
    arch_spin_lock(lock);
}

void spin_unlock(spinlock_t *lock) {
    // Once released, the lock may be freed by its next owner (an on-stack
    // completion, say), so nothing of it is read after the store.
    int rank = lock->rank;
    arch_spin_unlock(lock);
    context_lock_released(rank);
    preempt_enable();
}

int spin_trylock(spinlock_t *lock) {
    preempt_disable();
    if (__atomic_exchange_n(&lock->locked, 1, __ATOMIC_ACQUIRE)) {
        preempt_enable();
        return 0;
    }
    // Recorded only on success, so a failed try has just the preemption count to undo; spin_lock
    // records before it spins.
    context_lock_acquired(lock->rank, "spin lock");
    return 1;
}

void spin_lock_irq(spinlock_t *lock) {
    local_irq_disable();
    spin_lock(lock);
    context_irq_lock_taken();
}

void spin_unlock_irq(spinlock_t *lock) {
    context_irq_lock_dropped();
    spin_unlock(lock);
    local_irq_enable();
}

unsigned long _spin_lock_irqsave(spinlock_t *lock) {
    unsigned long flags = arch_local_irq_save();
    spin_lock(lock);
    context_irq_lock_taken();
    return flags;
}

void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
    context_irq_lock_dropped();
    spin_unlock(lock);
    arch_local_irq_restore(flags);
}

bool spin_is_locked(spinlock_t *lock) {
    return __atomic_load_n(&lock->locked, __ATOMIC_SEQ_CST);
}
