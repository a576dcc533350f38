/* SPDX-License-Identifier: GPL-2.0 */
// Read-side sections of the kernel's RCU, for pointers (task parents) that a
// writer may change while readers follow them.
#pragma once

#include "platform/context.h"
#include "platform/types.h"

static inline void rcu_read_lock(void) {
    kg_rcu_read_lock();
}
static inline void rcu_read_unlock(void) {
    kg_rcu_read_unlock();
}
static inline void synchronize_rcu(void) {
    kg_synchronize_rcu();
}

// A dependent load, as the kernel's (READ_ONCE on x86); the store publishes
// what was written before it.
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
