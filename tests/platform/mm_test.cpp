// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/mm.h"
#include "platform/slab.h"
#include "platform/model/bugs.h"
#include "platform/model/context_testing.h"
#include "platform/model/memory.h"

namespace {

// Exercises the platform's kernel-style allocators (kmalloc, kvmalloc, slab caches, page blocks)
// along with the rules that make them fail and the counters that record them. The suite names are
// aliases of one fixture, which clears the failure rules around each test because they are shared
// by the whole process and a leftover rule would fail allocations in the next test. Live, total
// and bug counts are not reset there, so tests take a baseline first and compare differences.
struct mm_fixture : ::testing::Test {
    void SetUp() override { memory_fail_clear(); }
    void TearDown() override { memory_fail_clear(); }
};

using mm_fault_injection = mm_fixture;
using mm_accounting = mm_fixture;
using mm_slab = mm_fixture;
using mm_page = mm_fixture;
using mm_gfp_context = mm_fixture;

TEST_F(mm_fault_injection, fail_nth_fails_exactly_the_nth_of_any_kind) {
    struct kmem_cache *cache = kmem_cache_create("mm_test_nth", 24, 0, 0, nullptr);
    ASSERT_NE(cache, nullptr);
    // Armed after the cache exists, because creating a cache is itself an allocation that can be
    // failed and would shift the count.
    memory_fail_nth(3);
    void *a = kmalloc(8, GFP_KERNEL);
    struct page *b = alloc_page(GFP_KERNEL);
    void *c = kmem_cache_alloc(cache, GFP_KERNEL); // the third: fails
    // The rule fires once: this fourth attempt and the fifth below succeed although it was not
    // cleared.
    void *d = kvmalloc(8, GFP_KERNEL);
    void *e = kzalloc(8, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(memory_injected_failures(), 1);
    kfree(a);
    __free_page(b);
    kvfree(d);
    kfree(e);
    kmem_cache_destroy(cache);
}

// The hook sees every attempt with its call site and fails the ones it picks.
TEST_F(mm_fault_injection, hook_decides_per_attempt_with_the_call_site) {
    // Static so that the captureless lambda below can reach it; the reset that follows matters
    // when the test is repeated in one process.
    static std::atomic<int> seen{0};
    seen = 0;
    // The null check comes first, so an attempt without a call site would not be counted. Reaching
    // 3 below therefore also shows that all three attempts passed one.
    memory_fail_set_hook([](const void *caller) { return caller != nullptr && ++seen == 2; });
    void *a = kmalloc(8, GFP_KERNEL);
    struct page *b = alloc_page(GFP_KERNEL); // the second attempt: fails
    void *c = kvmalloc(8, GFP_KERNEL);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(seen.load(), 3);
    EXPECT_EQ(memory_injected_failures(), 1);
    memory_fail_clear();
    void *d = kmalloc(8, GFP_KERNEL);
    EXPECT_EQ(seen.load(), 3); // cleared with the rest
    kfree(a);
    kvfree(c);
    kfree(d);
}

TEST_F(mm_fault_injection, sweep_stops_when_a_run_has_no_injected_failure) {
    // A scenario with four allocations fails once for N = 1..4 and passes at 5.
    auto scenario = [] {
        // A braced list is evaluated left to right, so failing attempt N leaves p[N-1] null.
        void *p[4] = {kmalloc(16, GFP_KERNEL), kvzalloc(16, GFP_KERNEL), kcalloc(2, 8, GFP_NOIO),
                      kmalloc_array(2, 8, GFP_ATOMIC)};
        int failed = 0;
        for (void *q : p) {
            failed += q == nullptr;
            // kvfree takes memory from either allocator and ignores null, so a run with a failed
            // allocation still releases the other three.
            kvfree(q);
        }
        return failed;
    };
    long n = 1;
    // The bound ends the loop if injected failures never stop; n would then be 100 and the final
    // check would fail.
    for (; n < 100; n++) {
        memory_fail_clear();
        memory_fail_nth(n);
        int failed = scenario();
        // No injected failure means n is past the last attempt. N = 1 to 4 each hit one
        // allocation, and N = 5 finds only four attempts, so the sweep is complete.
        if (memory_injected_failures() == 0) {
            EXPECT_EQ(failed, 0);
            break;
        }
        EXPECT_EQ(failed, 1) << "n=" << n;
    }
    EXPECT_EQ(n, 5);
}

TEST_F(mm_fault_injection, fail_cache_fails_only_that_cache) {
    struct kmem_cache *victim = kmem_cache_create("mm_test_victim", 32, 0, 0, nullptr);
    struct kmem_cache *other = kmem_cache_create("mm_test_other", 32, 0, 0, nullptr);
    ASSERT_TRUE(victim && other);
    // Unlike the nth rule, this one stays in force until cleared, so both allocations from the
    // victim fail and the injected count is 2. The other cache and the kmalloc use the same 32
    // bytes, which shows that the match is by cache name and not by size.
    memory_fail_cache("mm_test_victim");
    EXPECT_EQ(kmem_cache_alloc(victim, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmem_cache_zalloc(victim, GFP_ATOMIC), nullptr);
    void *o = kmem_cache_alloc(other, GFP_KERNEL);
    void *k = kmalloc(32, GFP_KERNEL);
    EXPECT_NE(o, nullptr);
    EXPECT_NE(k, nullptr);
    EXPECT_EQ(memory_injected_failures(), 2);
    memory_fail_clear();
    void *v = kmem_cache_alloc(victim, GFP_KERNEL);
    EXPECT_NE(v, nullptr);
    kmem_cache_free(victim, v);
    kmem_cache_free(other, o);
    kfree(k);
    kmem_cache_destroy(victim);
    kmem_cache_destroy(other);
}

TEST_F(mm_fault_injection, fail_kind_fails_only_that_kind) {
    // Each row arms one kind and expects the other two to go on working, so the three flags form a
    // diagonal.
    struct {
        const char *kind;
        bool kmalloc_fails, kvmalloc_fails, page_fails;
    } cases[] = {
        {"kmalloc", true, false, false},
        {"kvmalloc", false, true, false},
        {"page", false, false, true},
    };
    for (const auto &c : cases) {
        memory_fail_clear();
        memory_fail_kind(c.kind);
        void *k = kmalloc(8, GFP_KERNEL);
        void *v = kvmalloc(8, GFP_KERNEL);
        // Order 1 asks for two pages, so the page kind is checked on a multi-page block too.
        struct page *p = alloc_pages(GFP_KERNEL, 1);
        EXPECT_EQ(k == nullptr, c.kmalloc_fails) << c.kind;
        EXPECT_EQ(v == nullptr, c.kvmalloc_fails) << c.kind;
        EXPECT_EQ(p == nullptr, c.page_fails) << c.kind;
        kfree(k);
        kvfree(v);
        if (p)
            __free_pages(p, 1);
    }
    memory_fail_clear();
    // Creating a cache is a kind of its own. The failed call returns null, so there is nothing to
    // destroy.
    memory_fail_kind("cache_create");
    EXPECT_EQ(kmem_cache_create("mm_test_never", 8, 0, 0, nullptr), nullptr);
}

TEST_F(mm_fault_injection, fail_nth_is_counted_once_across_threads) {
    // Four threads make 25 attempts each, 100 in all, so the 50th falls inside the run whichever
    // thread reaches it.
    memory_fail_nth(50);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&failures] {
            for (int i = 0; i < 25; i++) {
                void *p = kmalloc(64, GFP_ATOMIC);
                failures += p == nullptr;
                kfree(p);
            }
        });
    for (auto &t : threads)
        t.join();
    // Exactly one thread sees the failure. Separate counts per thread would give none, since no
    // thread gets past 25.
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(memory_injected_failures(), 1);
}

TEST_F(mm_accounting, live_counts_per_kind_and_cache) {
    struct kmem_cache *cache = kmem_cache_create("mm_test_counted", 40, 0, 0, nullptr);
    ASSERT_NE(cache, nullptr);
    // Taken after the cache is created, so the cache's own record is already part of the baseline.
    long live = memory_live(), kmallocs = memory_live_kind("kmalloc");
    long total_pages = memory_total_kind("page");
    void *a = kmalloc(10, GFP_KERNEL);
    void *b = kmem_cache_alloc(cache, GFP_KERNEL);
    void *c = kmem_cache_alloc(cache, GFP_KERNEL);
    struct page *p = alloc_page(GFP_KERNEL);
    // The four are a, b, c and the page; only a adds to the kmalloc kind.
    EXPECT_EQ(memory_live(), live + 4);
    EXPECT_EQ(memory_live_kind("kmalloc"), kmallocs + 1);
    EXPECT_EQ(memory_live_cache("mm_test_counted"), 2);
    EXPECT_EQ(memory_total_kind("page"), total_pages + 1);
    kmem_cache_free(cache, b);
    EXPECT_EQ(memory_live_cache("mm_test_counted"), 1);
    // Totals count allocations ever made, so freeing b lowers the live count to 1 but leaves this
    // at 2.
    EXPECT_EQ(memory_total_cache("mm_test_counted"), 2);
    kfree(a);
    kmem_cache_free(cache, c);
    __free_page(p);
    kmem_cache_destroy(cache);
    EXPECT_EQ(memory_live(), live - 1); // the cache record went too
}

TEST_F(mm_accounting, leaks_since_names_what_is_left) {
    // Taken before the cache is created, so the cache record counts as left over along with the
    // kept object. Those are the two allocations reported; the freed kmalloc is not among them.
    struct memory_state before = memory_snapshot();
    struct kmem_cache *cache = kmem_cache_create("mm_test_leaky", 48, 0, 0, nullptr);
    void *kept = kmem_cache_alloc(cache, GFP_KERNEL);
    void *freed = kmalloc(100, GFP_KERNEL);
    kfree(freed);
    std::string leaks = memory_leaks_since(before);
    EXPECT_NE(leaks.find("2 allocation(s)"), std::string::npos) << leaks;
    EXPECT_NE(leaks.find("cache mm_test_leaky 48 bytes"), std::string::npos) << leaks;
    EXPECT_NE(leaks.find("cache_create"), std::string::npos) << leaks;
    // The object goes before its cache, because destroying a cache that still has live objects is
    // reported as a bug.
    kmem_cache_free(cache, kept);
    kmem_cache_destroy(cache);
    EXPECT_EQ(memory_leaks_since(before), "");
}

TEST_F(mm_accounting, kfree_of_foreign_pointer_is_reported_not_freed) {
    int bugs = platform_bug_count();
    int on_stack = 0;
    kfree(&on_stack);
    EXPECT_EQ(platform_bug_count(), bugs + 1);
}

// Sizes no kernel allocator serves fail at once, without touching host memory
// or counting as an attempt that fault injection could pick.
TEST_F(mm_slab, oversized_requests_fail_without_counting) {
    void *largest = kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
    EXPECT_NE(largest, nullptr);
    kfree(largest);
    // Read after the successful allocation of the largest size, so only the refused requests lie
    // between the two readings.
    uint64_t attempts = memory_allocation_attempts();
    EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
    // The product 72 * 2^40 fits in a 64-bit size, so this is refused for its size and not for a
    // multiplication overflow.
    EXPECT_EQ(kcalloc(1UL << 40, 72, GFP_KERNEL), nullptr);
    // The cast comes before the addition because INT_MAX + 1 would overflow a signed int.
    EXPECT_EQ(kvmalloc((size_t)INT_MAX + 1, GFP_KERNEL), nullptr);
    EXPECT_EQ(memory_allocation_attempts(), attempts);
}

TEST_F(mm_slab, objects_honour_alignment_and_flags) {
    // With no alignment asked for, 8 is expected. SLAB_HWCACHE_ALIGN raises that to 64, but a
    // larger explicit 128 wins over it, and SLAB_RECLAIM_ACCOUNT leaves the requested 256 alone.
    struct {
        unsigned int size, align;
        slab_flags_t flags;
        unsigned int expected_align;
    } cases[] = {
        {24, 0, 0, 8},
        {24, 0, SLAB_HWCACHE_ALIGN, 64},
        {24, 128, SLAB_HWCACHE_ALIGN, 128},
        {200, 256, SLAB_RECLAIM_ACCOUNT, 256},
    };
    for (const auto &c : cases) {
        struct kmem_cache *cache =
            kmem_cache_create("mm_test_align", c.size, c.align, c.flags, nullptr);
        ASSERT_NE(cache, nullptr);
        struct memory_cache_info info;
        ASSERT_TRUE(memory_cache_lookup("mm_test_align", &info));
        EXPECT_EQ(info.align, c.expected_align);
        EXPECT_EQ(info.flags, c.flags);
        // The size stays as requested and is not rounded up to the alignment: 24 remains 24 even
        // when objects sit 64 bytes apart or more.
        EXPECT_EQ(kmem_cache_size(cache), c.size);
        // Eight objects are held at once so that the alignment is checked on different addresses
        // and not on one reused slot.
        void *objs[8];
        for (void *&o : objs) {
            o = kmem_cache_zalloc(cache, GFP_KERNEL);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ((uintptr_t)o % c.expected_align, 0u);
            // The last byte shows that zeroing covers the whole object.
            EXPECT_EQ(((unsigned char *)o)[c.size - 1], 0);
        }
        for (void *o : objs)
            kmem_cache_free(cache, o);
        // Each round reuses the cache name, so the old cache must be gone before the next lookup
        // by that name.
        kmem_cache_destroy(cache);
    }
}

TEST_F(mm_slab, constructor_runs_for_each_object) {
    static int constructed;
    constructed = 0;
    struct kmem_cache *cache = kmem_cache_create("mm_test_ctor", 16, 0, 0, [](void *obj) {
        constructed++;
        *(int *)obj = 7;
    });
    int *a = (int *)kmem_cache_alloc(cache, GFP_KERNEL);
    int *b = (int *)kmem_cache_alloc(cache, GFP_KERNEL);
    // Both objects are live together, so neither is a reused one, and the constructor has run
    // exactly once for each.
    EXPECT_EQ(constructed, 2);
    EXPECT_EQ(*a, 7);
    kmem_cache_free(cache, a);
    kmem_cache_free(cache, b);
    kmem_cache_destroy(cache);
}

TEST_F(mm_slab, destroy_with_live_objects_is_reported) {
    struct kmem_cache *cache = kmem_cache_create("mm_test_busy", 16, 0, 0, nullptr);
    void *obj = kmem_cache_alloc(cache, GFP_KERNEL);
    int bugs = platform_bug_count();
    // One live object makes this a reported bug, and the cache survives the call. That is why the
    // late free below may still use it.
    kmem_cache_destroy(cache);
    EXPECT_EQ(platform_bug_count(), bugs + 1);
    kmem_cache_free(cache, obj); // the cache stays usable for late frees
    kmem_cache_destroy(nullptr);
}

TEST_F(mm_slab, krealloc_keeps_contents) {
    char *p = (char *)kmalloc(4, GFP_KERNEL);
    memcpy(p, "abc", 4);
    // Growing from 4 to 4096 bytes must carry over the four old bytes, terminator included. After
    // success p no longer belongs to the caller, so only q is freed.
    char *q = (char *)krealloc(p, 4096, GFP_KERNEL);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q, "abc");
    EXPECT_EQ(ksize(q), 4096u);
    kfree(q);
}

TEST_F(mm_page, page_memory_is_aligned_and_maps_back) {
    // Order 2 means 2^2 = 4 pages, so the last byte checked below is at 4 * PAGE_SIZE - 1, and the
    // free must name the same order.
    struct page *page = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
    ASSERT_NE(page, nullptr);
    char *addr = (char *)page_address(page);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ((uintptr_t)addr % PAGE_SIZE, 0u);
    EXPECT_EQ(addr[4 * PAGE_SIZE - 1], 0);
    EXPECT_EQ(page_private(page), 0u);
    set_page_private(page, 42);
    EXPECT_EQ(page_private(page), 42u);
    EXPECT_EQ(virt_to_page(addr), page);
    // An address 5 bytes into the fourth page resolves to that page's own struct page, whose
    // address is the page start, so the 5 is dropped.
    EXPECT_EQ(page_address(virt_to_page(addr + 3 * PAGE_SIZE + 5)), addr + 3 * PAGE_SIZE);
    __free_pages(page, 2);

    // This call returns an address as an integer, with 0 for failure, and is paired with
    // free_page, which takes the address and not a struct page.
    unsigned long zeroed = get_zeroed_page(GFP_KERNEL);
    ASSERT_NE(zeroed, 0u);
    EXPECT_EQ(((char *)zeroed)[100], 0);
    free_page(zeroed);
}

TEST_F(mm_page, virt_to_page_finds_every_page_of_every_order) {
    for (unsigned int order : {0u, 1u, 3u, 10u}) {
        struct page *page = alloc_pages(GFP_KERNEL, order);
        ASSERT_NE(page, nullptr) << order;
        char *addr = (char *)page_address(page);
        // The step grows with i, giving 0, 1, 2, 4, 7, 11, 17 and so on, so order 10 with its 1024
        // pages needs few probes. The offset of 17 keeps the address off the page boundary.
        for (unsigned long i = 0; i < (1UL << order); i += 1 + i / 2)
            EXPECT_EQ(virt_to_page(addr + i * PAGE_SIZE + 17), page + i) << order << " " << i;
        // The growing step can jump over the last page, so its final byte is checked separately.
        EXPECT_EQ(virt_to_page(addr + (PAGE_SIZE << order) - 1), page + (1UL << order) - 1);
        __free_pages(page, order);
    }
}

TEST_F(mm_page, virt_to_page_of_other_memory_is_reported) {
    // Even a page-sized kmalloc block does not count as page memory, so the lookup gives null and
    // reports one bug.
    void *k = kmalloc(PAGE_SIZE, GFP_KERNEL);
    int bugs = platform_bug_count();
    EXPECT_EQ(virt_to_page(k), nullptr);
    EXPECT_EQ(platform_bug_count(), bugs + 1);
    kfree(k);
}

TEST_F(mm_page, page_address_fault_for_one_page_or_all) {
    struct page *a = alloc_page(GFP_KERNEL);
    struct page *b = alloc_page(GFP_KERNEL);
    page_address_fail_for(a, true);
    EXPECT_EQ(page_address(a), nullptr);
    EXPECT_NE(page_address(b), nullptr);
    page_address_fail_for(a, false);
    // The single-page fault on a has just been lifted, so both nulls below come from the global
    // switch alone.
    page_address_fail_all(true);
    EXPECT_EQ(page_address(a), nullptr);
    EXPECT_EQ(page_address(b), nullptr);
    page_address_fail_all(false);
    EXPECT_NE(page_address(a), nullptr);
    __free_page(a);
    __free_page(b);
}

TEST_F(mm_gfp_context, sleeping_flags_in_atomic_context_are_reported) {
    struct {
        gfp_t flags;
        bool reported;
    } cases[] = {
        {GFP_KERNEL, true},  {GFP_NOIO, true},    {GFP_NOFS, true},
        {GFP_ATOMIC, false}, {GFP_NOWAIT, false}, {GFP_ATOMIC | __GFP_NOWARN, false},
    };
    for (const auto &c : cases) {
        int bugs = platform_bug_count();
        {
            // The enclosing braces limit the atomic context to the two allocations and their
            // frees.
            scoped_irq_context irq;
            void *p = kmalloc(8, c.flags);
            kfree(p);
            struct page *page = alloc_page(c.flags);
            __free_page(page);
        }
        // kmalloc and alloc_page each report once, so flags that may sleep give 2. The count is a
        // difference because earlier rows have already added theirs.
        EXPECT_EQ(platform_bug_count() - bugs, c.reported ? 2 : 0) << std::hex << c.flags;
    }
}

TEST_F(mm_gfp_context, gfp_kernel_in_process_context_is_fine) {
    int bugs = platform_bug_count();
    void *p = kmalloc(8, GFP_KERNEL);
    kfree(p);
    EXPECT_EQ(platform_bug_count(), bugs);
    // GFP_NOIO forbids starting I/O but still allows sleeping, which is why it is among the
    // reported flags in the atomic test.
    EXPECT_TRUE(gfpflags_allow_blocking(GFP_NOIO));
    EXPECT_FALSE(gfpflags_allow_blocking(GFP_ATOMIC));
}

} // namespace
