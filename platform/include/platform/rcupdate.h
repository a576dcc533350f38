// Read-side critical sections. The model protects what the kernel frees after
// a grace period: a task's real_parent chain stays readable, and no task of
// it is freed, until rcu_read_unlock. Sections nest; they may not sleep.
#pragma once

#include "platform/types.h"

void rcu_read_lock(void);
void rcu_read_unlock(void);
#define rcu_dereference(p) READ_ONCE(p)
