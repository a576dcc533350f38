// SPDX-License-Identifier: GPL-2.0
// Spin budgets of the block path's hand-offs, sized to the host.
#include <sched.h>

#include "kernel/spin_internal.h"

namespace {

// Long enough to cover a 4 KiB request and the wake-up of a sleeping worker,
// short enough that a waiter for a slow request soon gives its CPU back.
constexpr long waiter_budget_ns = 20000;
// Covers the submitter's own work between two requests.
constexpr long worker_budget_ns = 50000;

int count_host_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

} // namespace

int spin_host_cpus(void) {
    static const int cpus = count_host_cpus();
    return cpus;
}

long spin_budget_waiter_ns(void) {
    return spin_host_cpus() > 1 ? waiter_budget_ns : 0;
}

long spin_budget_worker_ns(void) {
    return spin_host_cpus() > 1 ? worker_budget_ns : 0;
}
