#include "platform/rcupdate.h"
#include "platform/context.h"
#include "rcu_internal.h"

namespace {
thread_local int rcu_depth; // nesting of the calling thread's sections
} // namespace

std::shared_mutex &rcu_model_lock(void) {
    static std::shared_mutex lock;
    return lock;
}

void rcu_read_lock(void) {
    // A section may not sleep, as with the kernel's non-preemptible RCU.
    preempt_disable();
    if (rcu_depth++ == 0)
        rcu_model_lock().lock_shared();
}

void rcu_read_unlock(void) {
    if (--rcu_depth == 0)
        rcu_model_lock().unlock_shared();
    preempt_enable();
}
