// SPDX-License-Identifier: GPL-2.0
// Read-side sections counted model-wide: a grace period ends when no section
// is open. Coarser than the kernel's per-section tracking, and just as safe.
#include <atomic>
#include <thread>

#include "platform/rcupdate.h"
#include "platform/model/rcu.h"
#include "kernel/context_internal.h"

namespace {

std::atomic<long> open_sections{0};
std::atomic<long> waiting_synchronizers{0};

} // namespace

// Debian's kernels are PREEMPT_RCU: a read section leaves the preempt count
// alone, so in_atomic() stays false inside it, yet sleeping there is a bug.
void rcu_read_lock(void) {
    context_rcu_enter();
    open_sections.fetch_add(1);
}

void rcu_read_unlock(void) {
    open_sections.fetch_sub(1);
    context_rcu_leave();
}

void synchronize_rcu(void) {
    might_sleep();
    if (open_sections.load() == 0)
        return;
    waiting_synchronizers.fetch_add(1);
    while (open_sections.load() != 0)
        std::this_thread::yield();
    waiting_synchronizers.fetch_sub(1);
}

long rcu_model_waiting_synchronizers(void) {
    return waiting_synchronizers.load();
}
