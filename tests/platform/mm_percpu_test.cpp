// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/mm.h"
#include "platform/slab.h"
#include "platform/model/memory.h"

namespace {

struct mm_counters : ::testing::Test {
    void SetUp() override { memory_fail_clear(); }
    void TearDown() override { memory_fail_clear(); }
};

} // namespace

// Counters updated on many CPUs at once, with objects freed on other threads
// than the ones that allocated them, sum up exactly.
TEST_F(mm_counters, concurrent_allocations_and_cross_thread_frees_sum_exactly) {
    constexpr int threads = 8, per_thread = 2000;
    struct kmem_cache *cache = kmem_cache_create("mm_percpu_objs", 40, 0, 0, nullptr);
    ASSERT_NE(cache, nullptr);
    // Read after kmem_cache_create, since the cache's own record counts as a live allocation and
    // would shift memory_live() by one.
    long live = memory_live(), kmallocs = memory_total_kind("kmalloc"),
         pages = memory_total_kind("page"), objs = memory_total_cache("mm_percpu_objs");
    uint64_t attempts = memory_allocation_attempts();
    // Sized up front: each thread grows only its own slot, so no lock is needed.
    std::vector<std::vector<void *>> made(threads);
    std::vector<std::vector<struct page *>> made_pages(threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++) {
                // The order matters: kmalloc objects land on even indexes and cache objects on odd
                // ones, and the freeing loop relies on that pairing.
                made[t].push_back(kmalloc(24, GFP_KERNEL));
                made[t].push_back(kmem_cache_alloc(cache, GFP_KERNEL));
                made_pages[t].push_back(alloc_page(GFP_KERNEL));
            }
        });
    for (std::thread &t : ts)
        t.join();
    ts.clear();
    EXPECT_EQ(memory_live(), live + 3L * threads * per_thread);
    EXPECT_EQ(memory_live_cache("mm_percpu_objs"), (long)threads * per_thread);
    // Each thread frees what its neighbour allocated.
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            // Thread 7 wraps round to slot 0, so each slot is freed exactly once.
            int from = (t + 1) % threads;
            for (size_t i = 0; i < made[from].size(); i += 2) {
                kfree(made[from][i]);
                kmem_cache_free(cache, made[from][i + 1]);
            }
            for (struct page *p : made_pages[from])
                __free_page(p);
        });
    for (std::thread &t : ts)
        t.join();
    EXPECT_EQ(memory_live(), live);
    EXPECT_EQ(memory_live_cache("mm_percpu_objs"), 0);
    EXPECT_EQ(memory_total_kind("kmalloc"), kmallocs + (long)threads * per_thread);
    EXPECT_EQ(memory_total_kind("page"), pages + (long)threads * per_thread);
    EXPECT_EQ(memory_total_cache("mm_percpu_objs"), objs + (long)threads * per_thread);
    EXPECT_EQ(memory_allocation_attempts(), attempts + 3ULL * threads * per_thread);
    kmem_cache_destroy(cache);
}

// A thread that took allocation numbers before a snapshot gets new ones after
// it: what it leaks after the snapshot is reported, what it made before is not.
TEST_F(mm_counters, leak_after_snapshot_reported_for_a_thread_busy_before_it) {
    std::mutex lock;
    std::condition_variable cv;
    int step = 0; // 1: made the early object; 2: snapshot taken; 3: made the late one
    void *early = nullptr, *late = nullptr;
    auto advance = [&](int to) {
        std::lock_guard<std::mutex> g(lock);
        step = to;
        cv.notify_all();
    };
    // The predicate is tested before sleeping, so an advance() that came first is not missed.
    auto await = [&](int what) {
        std::unique_lock<std::mutex> lk(lock);
        cv.wait(lk, [&] { return step >= what; });
    };
    std::thread worker([&] {
        early = kmalloc(16, GFP_KERNEL);
        advance(1);
        await(2);
        late = kmalloc(32, GFP_KERNEL);
        advance(3);
    });
    await(1);
    // The worker is parked in await(2) here, which puts the snapshot between its two allocations.
    struct memory_state before = memory_snapshot();
    advance(2);
    await(3);
    worker.join();
    std::string leaks = memory_leaks_since(before);
    // Only the 32-byte object counts; the 16-byte one is still live but older than the snapshot.
    EXPECT_NE(leaks.find("1 allocation(s) not freed"), std::string::npos) << leaks;
    EXPECT_NE(leaks.find("32 bytes"), std::string::npos) << leaks;
    kfree(late);
    EXPECT_EQ(memory_leaks_since(before), "");
    kfree(early);
}
