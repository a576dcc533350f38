// SPDX-License-Identifier: GPL-2.0
// Layout checks for the records that the module build takes from the
// model's own headers (atomic.h, list.h): they must be the kernel's too.
#include "platform/atomic.h"
#include "platform/list.h"

KL_RECORD(struct list_head, list_head);
KL_RECORD(atomic_t, atomic_t);
KL_RECORD(atomic64_t, atomic64_t);
KL_RECORD(atomic_long_t, atomic_long_t);
