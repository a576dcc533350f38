/* SPDX-License-Identifier: GPL-2.0 */
// Model control: spin locks.
#pragma once

#include "platform/spinlock.h"

// While set, every acquisition of lock (by any of the spin_lock calls) first
// calls the hook, in the acquiring context and before the lock is taken (a
// test parks one acquirer there). A nullptr lock or hook removes it.
typedef void (*spin_model_acquire_hook_t)(void);
void spin_model_set_acquire_hook(spinlock_t *lock, spin_model_acquire_hook_t hook);
