/* SPDX-License-Identifier: GPL-2.0 */
// Read-side protection for pointers that a writer may change while readers
// follow them, and whose old targets are freed only once every reader that
// may still see them is done (the kernel's RCU). Task parents are read so.
#pragma once

#include "platform/context.h"

// Opens a read-side section; sections nest. As on a PREEMPT_RCU kernel a
// section is not atomic (in_atomic() stays false) but sleeping inside it is
// reported. Does not sleep.
void rcu_read_lock(void);
void rcu_read_unlock(void);
// Waits until every read-side section that is open now has closed. May sleep.
void synchronize_rcu(void);

// Loads a protected pointer inside a read-side section.
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
// Publishes a new value of a protected pointer.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
