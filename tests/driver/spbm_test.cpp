// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/loaded_module.h"

#include "driver/maps/spbm.h"
#include "platform/mm.h"
#include "platform/model/bugs.h"
#include "platform/model/irq.h"
#include "platform/spinlock.h"
#include "platform/model/memory.h"
#include "platform/model/printk.h"
#include "platform/model/tasks.h"

namespace {

constexpr uint64_t kRegion = SPBM_BITS_PER_PAGE;
constexpr uint64_t kDense = SPBM_LIST_MAX + 1; // bits that turn a region's list into a page

class SpbmTest : public LoadedModuleTest {
  protected:
    struct spbm *make(uint64_t bit_count) {
        struct spbm *map = nullptr;
        EXPECT_EQ(init_spbm(&map, bit_count), 0);
        return map;
    }
    // Sets the top kDense bits of a region, which makes it dense; thin
    // clears them again.
    static void densify(struct spbm *map, uint64_t region) {
        for (uint64_t i = 0; i < kDense; i++)
            ASSERT_EQ(spbm_set_bit(map, region * kRegion + kRegion - 1 - i), 1);
    }
    static void thin(struct spbm *map, uint64_t region) {
        for (uint64_t i = 0; i < kDense; i++)
            ASSERT_EQ(spbm_unset_bit(map, region * kRegion + kRegion - 1 - i), 1);
    }
    static long pages_made() { return memory_total_kind("page"); }
    static long pages_live() { return memory_live_kind("page"); }
    static std::string range_line(uint64_t bit, uint64_t count) {
        return "vsk: ERROR: SET BIT OUT OF RANGE " + std::to_string(bit) +
               " >=  " + std::to_string(count);
    }
};

// ---- creation ----

struct PageCountCase {
    uint64_t bit_count;
    uint32_t page_count;
};

class spbm_init : public SpbmTest, public ::testing::WithParamInterface<PageCountCase> {};

TEST_P(spbm_init, spbm_init_page_count) {
    long pages = pages_live();
    struct spbm *map = make(GetParam().bit_count);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->page_count, GetParam().page_count);
    EXPECT_EQ(map->bits_per_page, 32768u);
    EXPECT_EQ(map->bit_count, GetParam().bit_count);
    EXPECT_EQ(map->spare_page, nullptr);
    EXPECT_EQ(map->table_count, (GetParam().page_count + 511) / 512);
    for (uint32_t t = 0; t < map->table_count; t++)
        EXPECT_EQ(map->tables[t], nullptr) << t;
    for (uint32_t i = 0; i < map->page_count; i++)
        EXPECT_EQ(spbm_region_page(map, i), nullptr) << i;
    EXPECT_EQ(pages_live(), pages); // only the top-level directory is allocated up front
    free_spbm(map);
}

INSTANTIATE_TEST_SUITE_P(sizes, spbm_init,
                         ::testing::Values(PageCountCase{1, 1}, PageCountCase{32767, 1},
                                           PageCountCase{32768, 2}, PageCountCase{32769, 2},
                                           PageCountCase{65536, 3},
                                           // 2 TiB of 4096-byte blocks, plus one
                                           PageCountCase{(2ull << 40) / 4096 + 1, 16385}),
                         [](const auto &info) {
                             return "bits_" + std::to_string(info.param.bit_count);
                         });

class spbm_alloc : public SpbmTest {};

TEST_F(spbm_alloc, spbm_init_alloc_failure_leaves_nothing) {
    for (long nth = 1; nth <= 2; nth++) {
        memory_state before = memory_snapshot();
        struct spbm *map = nullptr;
        memory_fail_nth(nth);
        EXPECT_EQ(init_spbm(&map, 100000), 1) << nth;
        EXPECT_EQ(map, nullptr);
        memory_fail_clear();
        EXPECT_EQ(memory_leaks_since(before), "") << nth;
    }
}

// A region's table is made with its first page; a set that cannot have the
// table fails like one without a page, and leaves nothing behind.
TEST_F(spbm_alloc, spbm_set_bit_table_made_lazily_and_its_failure_reported) {
    const uint64_t far = 3 * SPBM_TABLE_ENTRIES * kRegion + 5; // table 3
    struct spbm *map = make(4 * SPBM_TABLE_ENTRIES * kRegion);
    memory_state before = memory_snapshot();
    memory_fail_kind("kmalloc");
    uint64_t seq = printk_seq();
    EXPECT_EQ(spbm_set_bit(map, far), 0);
    memory_fail_clear();
    EXPECT_EQ(lines_since(seq, 3, "vsk: ERROR: SET BIT ALLOC PAGE FAILURE"), 1);
    EXPECT_EQ(map->tables[3], nullptr);
    EXPECT_EQ(spbm_check_bit(map, far), 0);
    EXPECT_EQ(spbm_unset_bit(map, far), 1); // a clear needs no table
    EXPECT_EQ(memory_leaks_since(before), "");

    ASSERT_EQ(spbm_set_bit(map, far), 1);
    ASSERT_EQ(spbm_set_bit(map, 5), 1);
    EXPECT_NE(map->tables[3], nullptr);
    EXPECT_NE(map->tables[0], nullptr);
    EXPECT_EQ(map->tables[1], nullptr);
    EXPECT_EQ(spbm_check_bit(map, far), 1);
    EXPECT_EQ(spbm_check_bit(map, 5), 1);
    EXPECT_EQ(spbm_check_bit(map, far - 5), 0);
    free_spbm(map);
    EXPECT_EQ(memory_leaks_since(before), "");
}

// A bit count whose directory would need more entries than 32 bits count is
// refused like a failed allocation, instead of wrapping into a short
// directory that later bits would index past.
TEST_F(spbm_alloc, spbm_init_page_count_beyond_32_bits_is_refused) {
    const uint64_t counts[] = {
        (uint64_t)UINT32_MAX << 15,           // entries 2^32: would wrap to 0
        ((uint64_t)UINT32_MAX << 15) | 32767, // the same, with a partial region
        (uint64_t)1 << 48,                    // 2^33 + 1 entries: would wrap to 1
        UINT64_MAX,
    };
    for (uint64_t count : counts) {
        SCOPED_TRACE(count);
        memory_state before = memory_snapshot();
        uint64_t attempts = memory_allocation_attempts();
        struct spbm *map = nullptr;

        EXPECT_EQ(init_spbm(&map, count), 1);

        EXPECT_EQ(map, nullptr);
        EXPECT_EQ(memory_allocation_attempts(), attempts);
        EXPECT_EQ(memory_leaks_since(before), "");
    }
}

// ---- set, clear, test ----

class spbm_bit : public SpbmTest {};

TEST_F(spbm_bit, spbm_fresh_bitmap_tests_clear_and_clears_without_allocating) {
    struct spbm *map = make(5 * kRegion);
    long made = pages_made();
    for (uint64_t bit : {uint64_t{0}, uint64_t{1}, kRegion - 1, kRegion, 5 * kRegion - 1})
        EXPECT_EQ(spbm_check_bit(map, bit), 0) << bit;
    EXPECT_EQ(spbm_unset_bit(map, 7), 1);
    EXPECT_EQ(spbm_unset_bit(map, 3 * kRegion + 9), 1);
    EXPECT_EQ(pages_made(), made);
    EXPECT_EQ(map->spare_page, nullptr);
    free_spbm(map);
}

// A region's first bits go into a short sorted list; the bit that would
// outgrow the largest list turns the region into a page holding every bit.
TEST_F(spbm_bit, spbm_set_bit_list_first_then_one_page_when_dense) {
    long live = pages_live();
    struct spbm *map = make(4 * kRegion);
    EXPECT_EQ(spbm_set_bit(map, 2 * kRegion + 13), 1);
    ASSERT_NE(spbm_region_list(map, 2), nullptr);
    EXPECT_EQ(spbm_region_page(map, 2), nullptr);
    EXPECT_EQ(spbm_region_entry(map, 0), nullptr);
    EXPECT_EQ(spbm_region_list(map, 2)->count, 1u);
    EXPECT_EQ(pages_live(), live);
    EXPECT_EQ(spbm_check_bit(map, 2 * kRegion + 13), 1);
    EXPECT_EQ(spbm_check_bit(map, 2 * kRegion + 12), 0);
    EXPECT_EQ(spbm_check_bit(map, 2 * kRegion + 14), 0);
    EXPECT_EQ(spbm_set_bit(map, 2 * kRegion + 13), 1); // already set
    EXPECT_EQ(spbm_region_list(map, 2)->count, 1u);

    densify(map, 2); // one bit past the largest list
    ASSERT_NE(spbm_region_page(map, 2), nullptr);
    EXPECT_EQ(pages_live() - live, 1);
    EXPECT_EQ(page_private(spbm_region_page(map, 2)), kDense + 1);
    // Least significant bit first: offset 13 is bit 5 of byte 1.
    const uint8_t *bytes = (const uint8_t *)page_address(spbm_region_page(map, 2));
    EXPECT_EQ(bytes[1], 1u << 5);
    for (uint64_t off = 0; off < kRegion; off++)
        ASSERT_EQ(spbm_check_bit(map, 2 * kRegion + off), off == 13 || off >= kRegion - kDense)
            << off;
    EXPECT_EQ(spbm_set_bit(map, 2 * kRegion + 13), 1); // already set
    EXPECT_EQ(page_private(spbm_region_page(map, 2)), kDense + 1);
    free_spbm(map);
}

// Sets and clears in any order, through every size of list, agree with a
// plain set of bits; a region whose list empties gives it up.
TEST_F(spbm_bit, spbm_list_grows_and_shrinks_in_order) {
    struct spbm *map = make(2 * kRegion);
    std::set<uint64_t> want;
    std::mt19937 rng(7);
    for (int i = 0; i < 6000; i++) {
        uint64_t bit = rng() % 2000;
        bool set = rng() % 3 != 0 || want.size() < 40;
        ASSERT_EQ(set ? spbm_set_bit(map, bit) : spbm_unset_bit(map, bit), 1);
        if (set)
            want.insert(bit);
        else
            want.erase(bit);
        if (want.size() > SPBM_LIST_MAX)
            break; // the page form is tested above
        const struct spbm_list *list = spbm_region_list(map, 0);
        ASSERT_EQ(list ? list->count : 0u, want.size());
    }
    for (uint64_t bit = 0; bit < 2100; bit++)
        ASSERT_EQ(spbm_check_bit(map, bit), want.count(bit) ? 1 : 0) << bit;
    for (uint64_t bit : want)
        ASSERT_EQ(spbm_unset_bit(map, bit), 1);
    EXPECT_EQ(spbm_region_list(map, 0), nullptr);
    free_spbm(map);
}

// The copying pattern over scattered regions: a bit set and cleared again,
// each time in another region, reuses the spare list and allocates nothing.
TEST_F(spbm_bit, spbm_set_then_clear_reuses_the_spare_list) {
    struct spbm *map = make(64 * kRegion);
    ASSERT_EQ(spbm_set_bit(map, 3), 1);
    ASSERT_EQ(spbm_unset_bit(map, 3), 1);
    ASSERT_NE(map->spare_list, nullptr);
    for (uint64_t r = 1; r < 64; r++) // make every table first
        ASSERT_EQ(spbm_unset_bit(map, r * kRegion), 1);
    long made = memory_total_kind("kmalloc");
    for (uint64_t r = 0; r < 64; r++) {
        ASSERT_EQ(spbm_set_bit(map, r * kRegion + r), 1);
        ASSERT_EQ(spbm_unset_bit(map, r * kRegion + r), 1);
    }
    EXPECT_EQ(memory_total_kind("kmalloc"), made);
    free_spbm(map);
}

// A detached page is reused as it stands; it must be zeroed when it is
// attached again, or stale bits would show up in the new region.
TEST_F(spbm_bit, spbm_set_bit_spare_page_reused_zeroed_without_allocating) {
    struct spbm *map = make(4 * kRegion);
    densify(map, 0);
    densify(map, 1);
    struct page *first = spbm_region_page(map, 0);
    thin(map, 0); // region 0 keeps its page, idle
    thin(map, 1); // region 1 idle: region 0's page leaves
    EXPECT_EQ(spbm_region_page(map, 0), nullptr);
    ASSERT_EQ(map->spare_page, first);
    EXPECT_EQ(page_private(first), 0u);
    memset(page_address(first), 0xa5, PAGE_SIZE);

    long made = pages_made();
    ASSERT_EQ(spbm_set_bit(map, 3 * kRegion + 1), 1);
    densify(map, 3);
    EXPECT_EQ(pages_made(), made);
    EXPECT_EQ(spbm_region_page(map, 3), first);
    EXPECT_EQ(map->spare_page, nullptr);
    EXPECT_EQ(page_private(first), kDense + 1);
    for (uint64_t off = 0; off < kRegion; off++)
        ASSERT_EQ(spbm_check_bit(map, 3 * kRegion + off), off == 1 || off >= kRegion - kDense)
            << off;
    free_spbm(map);
}

// A dense region whose last bit is cleared keeps its page as the idle one,
// so a bit set and cleared again and again moves no page; the page idle
// before leaves, to the spare slot while that is empty, else freed.
TEST_F(spbm_bit, spbm_unset_bit_last_bit_parks_page_idle_and_frees_the_one_before) {
    long live = pages_live();
    struct spbm *map = make(4 * kRegion);
    densify(map, 0); // page A for region 0
    densify(map, 1); // page B for region 1
    densify(map, 2); // page C for region 2
    ASSERT_EQ(spbm_set_bit(map, 1), 1);
    ASSERT_EQ(spbm_set_bit(map, 2), 1); // region 0 has its page: nothing prepared
    EXPECT_EQ(map->spare_page, nullptr);
    EXPECT_EQ(pages_live() - live, 3);
    EXPECT_EQ(page_private(spbm_region_page(map, 0)), kDense + 2);

    thin(map, 0);
    ASSERT_EQ(spbm_unset_bit(map, 1), 1);
    ASSERT_EQ(spbm_unset_bit(map, 1), 1); // clear already: count unchanged
    EXPECT_EQ(page_private(spbm_region_page(map, 0)), 1u);
    struct page *a = spbm_region_page(map, 0);
    ASSERT_EQ(spbm_unset_bit(map, 2), 1); // A stays, idle
    EXPECT_EQ(spbm_region_page(map, 0), a);
    EXPECT_EQ(page_private(a), 0u);
    EXPECT_EQ(spbm_check_bit(map, 2), 0);
    long made = pages_made();
    for (int i = 0; i < 3; i++) { // set and cleared again: no page moves
        ASSERT_EQ(spbm_set_bit(map, 7), 1);
        ASSERT_EQ(spbm_unset_bit(map, 7), 1);
        EXPECT_EQ(spbm_region_page(map, 0), a);
    }
    EXPECT_EQ(pages_made(), made);

    thin(map, 1); // B idle: A leaves to the spare slot
    EXPECT_EQ(spbm_region_page(map, 0), nullptr);
    EXPECT_EQ(map->spare_page, a);
    EXPECT_EQ(pages_live() - live, 3);
    thin(map, 2); // C idle: B leaves, freed
    EXPECT_EQ(spbm_region_page(map, 1), nullptr);
    EXPECT_EQ(map->spare_page, a);
    EXPECT_EQ(pages_live() - live, 2);
    free_spbm(map);
    EXPECT_EQ(pages_live(), live);
}

// With neither a spare nor an idle page, a region turning dense needs a
// fresh page; the idle page of another region serves it instead.
TEST_F(spbm_bit, spbm_set_bit_idle_page_moves_to_a_region_in_need) {
    struct spbm *map = make(4 * kRegion);
    densify(map, 0);
    struct page *page = spbm_region_page(map, 0);
    thin(map, 0);
    ASSERT_EQ(spbm_region_page(map, 0), page); // idle
    memory_fail_kind("page");
    ASSERT_EQ(spbm_set_bit(map, 2 * kRegion + 9), 1);
    densify(map, 2);
    memory_fail_clear();
    EXPECT_EQ(spbm_region_entry(map, 0), nullptr);
    EXPECT_EQ(spbm_region_page(map, 2), page);
    EXPECT_EQ(spbm_check_bit(map, 2 * kRegion + 9), 1);
    EXPECT_EQ(spbm_check_bit(map, 3), 0);
    free_spbm(map);
}

struct RangeCase {
    const char *op;
    uint64_t bit_count;
};

class spbm_range : public SpbmTest, public ::testing::WithParamInterface<RangeCase> {
  protected:
    int run(struct spbm *map, uint64_t bit) {
        std::string op = GetParam().op;
        if (op == "set")
            return spbm_set_bit(map, bit);
        if (op == "clear")
            return spbm_unset_bit(map, bit);
        return spbm_check_bit(map, bit);
    }
};

TEST_P(spbm_range, spbm_set_bit_out_of_range) {
    const uint64_t n = GetParam().bit_count;
    struct spbm *map = make(n);
    ASSERT_EQ(spbm_set_bit(map, n - 1), 1); // the last valid bit
    EXPECT_EQ(spbm_check_bit(map, n - 1), 1);

    for (uint64_t bit : {n, n + 1, UINT64_MAX}) {
        uint64_t seq = printk_seq();
        EXPECT_EQ(run(map, bit), -1) << bit;
        EXPECT_EQ(lines_since(seq, 3, range_line(bit, n)), 1) << printk_dump();
        EXPECT_EQ(printk_lines_since(seq).size(), 1u);
    }
    EXPECT_EQ(spbm_check_bit(map, n - 1), 1);
    free_spbm(map);
}

INSTANTIATE_TEST_SUITE_P(ops, spbm_range,
                         ::testing::Values(RangeCase{"set", 1}, RangeCase{"clear", 1},
                                           RangeCase{"check", 1}, RangeCase{"set", 32768},
                                           RangeCase{"clear", 32769}, RangeCase{"check", 100000}),
                         [](const auto &info) {
                             return std::string(info.param.op) + "_" +
                                    std::to_string(info.param.bit_count);
                         });

// A region without a list, a full list that must grow, and a largest list
// that must become a page: each fails alone when its allocation does, and
// leaves the bitmap as it was.
struct AllocFailCase {
    const char *name;
    const char *kind; // what the set needs to allocate
    uint64_t held;    // bits region 2 holds before the set
};

class spbm_alloc_fail : public SpbmTest, public ::testing::WithParamInterface<AllocFailCase> {};

TEST_P(spbm_alloc_fail, spbm_set_bit_alloc_failure_leaves_bitmap_unchanged) {
    const AllocFailCase &c = GetParam();
    struct spbm *map = make(4 * kRegion);
    ASSERT_EQ(spbm_set_bit(map, 3), 1); // region 0 has a list with room
    for (uint64_t i = 0; i < c.held; i++)
        ASSERT_EQ(spbm_set_bit(map, 2 * kRegion + 100 + i), 1);
    if (std::string(c.kind) == "kmalloc") { // no spare list to fall back on
        ASSERT_EQ(map->spare_list, nullptr);
    }
    ASSERT_EQ(map->spare_page, nullptr);

    memory_fail_kind(c.kind);
    uint64_t seq = printk_seq();
    EXPECT_EQ(spbm_set_bit(map, 2 * kRegion + 7), 0);
    EXPECT_EQ(lines_since(seq, 3, "vsk: ERROR: SET BIT ALLOC PAGE FAILURE"), 1);
    EXPECT_EQ(spbm_check_bit(map, 2 * kRegion + 7), 0);
    // A set that finds room needs nothing; clearing and testing need nothing.
    EXPECT_EQ(spbm_set_bit(map, 4), 1);
    EXPECT_EQ(spbm_check_bit(map, 3), 1);
    memory_fail_clear();
    const struct spbm_list *list = spbm_region_list(map, 2);
    EXPECT_EQ(list ? list->count : 0u, c.held);
    EXPECT_EQ(spbm_region_page(map, 2), nullptr);
    for (uint64_t i = 0; i < c.held; i++)
        ASSERT_EQ(spbm_check_bit(map, 2 * kRegion + 100 + i), 1) << i;
    EXPECT_EQ(spbm_region_list(map, 0)->count, 2u);
    EXPECT_EQ(spbm_unset_bit(map, 3), 1);
    EXPECT_EQ(spbm_unset_bit(map, 4), 1);
    EXPECT_EQ(spbm_check_bit(map, 4), 0);
    EXPECT_EQ(spbm_set_bit(map, 2 * kRegion + 7), 1); // and it works once memory is back
    free_spbm(map);
}

INSTANTIATE_TEST_SUITE_P(needs, spbm_alloc_fail,
                         ::testing::Values(AllocFailCase{"first_list", "kmalloc", 0},
                                           AllocFailCase{"larger_list", "kmalloc", SPBM_LIST_FIRST},
                                           AllocFailCase{"page", "page", SPBM_LIST_MAX}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(spbm_bit, spbm_page_without_address_yields_zero) {
    struct spbm *map = make(2 * kRegion);
    ASSERT_EQ(spbm_set_bit(map, 3), 1);
    densify(map, 0);
    struct page *page = spbm_region_page(map, 0);
    ASSERT_NE(page, nullptr);
    page_address_fail_for(page, true);

    uint64_t seq = printk_seq();
    EXPECT_EQ(spbm_set_bit(map, 4), 0);
    EXPECT_EQ(lines_since(seq, 3, "vsk: ERROR: page_address has failed us!"), 1);
    EXPECT_EQ(lines_since(seq, 3, "vsk: ERROR: SET BIT HAD ERROR!"), 1);
    seq = printk_seq();
    EXPECT_EQ(spbm_check_bit(map, 3), 0);
    EXPECT_EQ(lines_since(seq, 3, "vsk: ERROR: FAILED TO GET PAGE PTR!"), 1);

    page_address_fail_for(page, false);
    EXPECT_EQ(spbm_check_bit(map, 3), 1);
    EXPECT_EQ(spbm_check_bit(map, 4), 0);
    EXPECT_EQ(page_private(page), kDense + 1);
    free_spbm(map);
}

// Completion handlers mark blocks as saved in interrupt context: a set there
// that needs a fresh list, a larger one or a page must get it without sleeping.
TEST_F(spbm_bit, spbm_set_bit_in_interrupt_context_does_not_sleep) {
    struct spbm *map = make(8 * kRegion);
    int bugs = platform_bug_count();
    std::vector<int> results;
    platform_run_in_irq([&] {
        for (uint64_t r = 0; r < 8; r++) {
            results.push_back(spbm_set_bit(map, r * kRegion + r));
            results.push_back(spbm_check_bit(map, r * kRegion + r));
            results.push_back(spbm_set_bit(map, r * kRegion + r + 1)); // the list stays
        }
        for (uint64_t i = 0; i < kDense; i++) // every larger list, then a page
            results.push_back(spbm_set_bit(map, 7 * kRegion + 100 + i));
    });
    EXPECT_EQ(platform_bug_count(), bugs);
    EXPECT_EQ(results, std::vector<int>(8 * 3 + kDense, 1));
    for (uint64_t r = 0; r < 7; r++) {
        ASSERT_NE(spbm_region_list(map, r), nullptr) << r;
        EXPECT_EQ(spbm_region_list(map, r)->count, 2u);
    }
    ASSERT_NE(spbm_region_page(map, 7), nullptr);
    EXPECT_EQ(page_private(spbm_region_page(map, 7)), kDense + 2);
    free_spbm(map);
}

// A caller holding a spin lock may not sleep either.
TEST_F(spbm_bit, spbm_set_bit_under_spin_lock_does_not_sleep) {
    static DEFINE_SPINLOCK(outer);
    struct spbm *map = make(2 * kRegion);
    int bugs = platform_bug_count();

    spin_lock(&outer);
    int first = spbm_set_bit(map, 1);            // fresh list for region 0
    int second = spbm_set_bit(map, kRegion + 1); // and for region 1
    int dense = 1;
    for (uint64_t i = 0; i < kDense; i++) // and a page for region 1
        dense &= spbm_set_bit(map, kRegion + 100 + i);
    spin_unlock(&outer);

    EXPECT_EQ(platform_bug_count(), bugs);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(dense, 1);
    EXPECT_EQ(spbm_check_bit(map, kRegion + 1), 1);
    EXPECT_NE(spbm_region_page(map, 1), nullptr);
    free_spbm(map);
}

// ---- concurrency ----

class spbm_concurrency : public SpbmTest {};

// Eight tasks copy blocks of one region in the set-then-clear pattern, each
// over its own bits, while two more test bits throughout. Every task ends with
// its even bits set; a lost update shows as a wrong bit or a wrong count.
TEST_F(spbm_concurrency, spbm_set_bit_parallel_one_region) {
    constexpr int kWriters = 8, kBitsEach = 512, kRounds = 40;
    struct spbm *map = make(2 * kRegion);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<struct task_struct *> tasks;

    for (int w = 0; w < kWriters; w++) {
        tasks.push_back(platform_start_kthread("spbm_writer", [&, w] {
            for (int round = 0; round < kRounds; round++) {
                for (int i = 0; i < kBitsEach; i++) {
                    uint64_t bit = (uint64_t)i * kWriters + w;
                    if (spbm_set_bit(map, bit) != 1 || spbm_check_bit(map, bit) != 1)
                        bad++;
                    if ((round < kRounds - 1 || i % 2) && spbm_unset_bit(map, bit) != 1)
                        bad++;
                }
            }
        }));
    }
    for (int r = 0; r < 2; r++) {
        tasks.push_back(platform_start_kthread("spbm_reader", [&] {
            uint64_t bit = 0;
            while (!stop.load()) {
                int v = spbm_check_bit(map, bit);
                if (v != 0 && v != 1)
                    bad++;
                bit = (bit + 7919) % (kWriters * kBitsEach);
            }
        }));
    }
    for (int w = 0; w < kWriters; w++)
        platform_join_task(tasks[w]);
    stop = true;
    for (size_t t = kWriters; t < tasks.size(); t++)
        platform_join_task(tasks[t]);

    EXPECT_EQ(bad.load(), 0);
    ASSERT_NE(spbm_region_page(map, 0), nullptr);
    EXPECT_EQ(page_private(spbm_region_page(map, 0)), (unsigned long)kWriters * kBitsEach / 2);
    for (uint64_t bit = 0; bit < (uint64_t)kWriters * kBitsEach; bit++)
        ASSERT_EQ(spbm_check_bit(map, bit), (bit / kWriters) % 2 == 0 ? 1 : 0) << bit;
    EXPECT_EQ(spbm_region_page(map, 1), nullptr);
    free_spbm(map);
}

} // namespace
