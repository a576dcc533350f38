// SPDX-License-Identifier: GPL-2.0
// The model's CR0 register.
#include <atomic>

#include "platform/cpufeature.h"
#include "platform/processor.h"
#include "platform/model/cpu.h"

namespace {

// Models CR0 as one value shared by all threads, counts its writes and those that turn write
// protection off, and holds the switch for the IBT feature.
constexpr unsigned long cr0_initial =
    X86_CR0_PE | X86_CR0_MP | X86_CR0_ET | X86_CR0_NE | X86_CR0_WP | X86_CR0_AM | X86_CR0_PG;

std::atomic<unsigned long> cr0{cr0_initial};
std::atomic<long> write_count{0};
std::atomic<long> wp_clear_count{0};
std::atomic<bool> ibt_enabled{false};

} // namespace

unsigned long read_cr0(void) {
    return cr0.load();
}

void native_write_cr0(unsigned long val) {
    // The exchange returns the value this write replaced, so of two threads clearing WP at once
    // only one counts a clear.
    unsigned long old = cr0.exchange(val);
    write_count.fetch_add(1);
    if ((old & X86_CR0_WP) && !(val & X86_CR0_WP))
        wp_clear_count.fetch_add(1);
}

long cpu_cr0_write_count(void) {
    return write_count.load();
}
bool cpu_cr0_wp_clear(void) {
    return !(cr0.load() & X86_CR0_WP);
}
long cpu_cr0_wp_clear_count(void) {
    return wp_clear_count.load();
}

// Leaves the IBT switch as it was.
void cpu_cr0_reset(void) {
    cr0.store(cr0_initial);
    write_count.store(0);
    wp_clear_count.store(0);
}

bool cpu_feature_enabled(int feature) {
    return feature == X86_FEATURE_IBT && ibt_enabled.load();
}

void cpu_set_ibt(bool enabled) {
    ibt_enabled.store(enabled);
}
