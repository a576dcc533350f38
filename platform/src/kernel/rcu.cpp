// Read-side sections counted model-wide: a grace period ends when no section
// is open. Coarser than the kernel's per-section tracking, and just as safe.
#include <atomic>
#include <thread>

#include "platform/rcupdate.h"

namespace {

std::atomic<long> open_sections{0};

} // namespace

void rcu_read_lock(void) {
    preempt_disable();
    open_sections.fetch_add(1);
}

void rcu_read_unlock(void) {
    open_sections.fetch_sub(1);
    preempt_enable();
}

void synchronize_rcu(void) {
    might_sleep();
    while (open_sections.load() != 0)
        std::this_thread::yield();
}
