// SPDX-License-Identifier: GPL-2.0
// Counters that many CPUs update at once. One shared atomic costs a cache-line
// transfer per update when threads on several CPUs count at the same time; a
// counter split into per-CPU slots is updated on the slot of the calling CPU
// and summed when read. A sum is exact once the updates it must see happened
// before the read.
#pragma once

#include <sched.h>

#include <atomic>

constexpr int percpu_slots = 16;

// The calling thread's slot: its CPU's. Threads that move only cost sharing.
static inline int percpu_slot(void) {
    int cpu = sched_getcpu();
    return cpu < 0 ? 0 : cpu % percpu_slots;
}

struct percpu_count {
    struct alignas(64) slot {
        std::atomic<long> value{0};
    };
    slot slots[percpu_slots];

    void add(long delta) { slots[percpu_slot()].value.fetch_add(delta, std::memory_order_relaxed); }
    // A reference count taken on the calling CPU's slot and dropped on the same
    // slot (the returned one), so that no slot ever reads below 0: a sum of 0
    // then means no reference is held. Sequentially consistent.
    int get() {
        int s = percpu_slot();
        slots[s].value.fetch_add(1);
        return s;
    }
    void put(int s) { slots[s].value.fetch_sub(1); }
    long sum_seq_cst() const {
        long total = 0;
        for (const slot &s : slots)
            total += s.value.load();
        return total;
    }
    long sum() const {
        long total = 0;
        for (const slot &s : slots)
            total += s.value.load(std::memory_order_relaxed);
        return total;
    }
    void reset() {
        for (slot &s : slots)
            s.value.store(0, std::memory_order_relaxed);
    }
};
