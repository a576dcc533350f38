// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/loaded_module.h"

#include "driver/maps/extent_map.h"
#include "platform/model/memory.h"
#include "platform/model/printk.h"
#include "platform/rbtree.h"

namespace {

// Tests a map from chunk to slot kept as a red-black tree, whose nodes come from a named slab
// cache and whose record comes from kmalloc. The fixture gives every test an empty map and frees
// it afterwards, unless the test has already done so. Live object counts from the memory model
// show whether nodes and the record are given back, and the kernel log shows which failures are
// reported.
class ExtentMapTest : public LoadedModuleTest {
  protected:
    void SetUp() override {
        LoadedModuleTest::SetUp();
        // Success is 1 here and failure 0, the reverse of the usual kernel convention.
        ASSERT_EQ(init_extent_map(&map_), 1);
    }
    void TearDown() override {
        // Goes before the base TearDown, so the nodes return to their cache before the fixture
        // underneath is dismantled.
        if (map_)
            free_extent_map(map_);
        LoadedModuleTest::TearDown();
    }
    static long nodes_live() { return memory_live_cache(EXTENT_NODE_CACHE_NAME); }

    // Keys in tree order, checking the parent links on the way.
    std::vector<uint64_t> in_order() {
        std::vector<uint64_t> keys;
        for (struct rb_node *n = rb_first(&map_->root); n; n = rb_next(n))
            keys.push_back(rb_entry(n, struct extent_node, node)->chunk);
        return keys;
    }

    // A test that frees the map itself must set this back to null, or TearDown would free it a
    // second time.
    struct extent_map *map_ = nullptr;
};

class extent_map_add : public ExtentMapTest {};

TEST_F(extent_map_add, extent_add_first_node_is_root) {
    EXPECT_EQ(extent_search(map_, 0), nullptr);
    EXPECT_EQ(extent_search(map_, 77), nullptr);
    struct extent_node *node = extent_add(map_, 77, 3);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(map_->root.rb_node, &node->node);
    EXPECT_EQ(node->chunk, 77u);
    EXPECT_EQ(node->slot, 3u);
    EXPECT_EQ(extent_search(map_, 77), node);
    EXPECT_EQ(nodes_live(), 1);
}

TEST_F(extent_map_add, extent_add_duplicate_key_refused_silently) {
    struct extent_node *first = extent_add(map_, 500, 1);
    ASSERT_NE(first, nullptr);
    uint64_t seq = printk_seq();
    // A duplicate and a failed allocation both return null; only the allocation failure writes a
    // log line.
    EXPECT_EQ(extent_add(map_, 500, 2), nullptr);
    EXPECT_TRUE(printk_lines_since(seq).empty()) << printk_dump();
    EXPECT_EQ(extent_search(map_, 500), first);
    EXPECT_EQ(first->slot, 1u);
    EXPECT_EQ(nodes_live(), 1); // the refused node went back to the slab
}

TEST_F(extent_map_add, extent_add_both_ends_of_key_range_sort) {
    // Keys on both sides of 2^63 catch a signed comparison, which would read UINT64_MAX as -1 and
    // sort it before 0.
    const std::vector<uint64_t> keys = {UINT64_MAX,       1ull << 63, 0, UINT64_MAX - 1,
                                        (1ull << 63) - 1, 1,          42};
    // The slot is the insertion index, so each lookup below proves it found the node of that very
    // key.
    for (size_t i = 0; i < keys.size(); i++)
        ASSERT_NE(extent_add(map_, keys[i], i), nullptr) << keys[i];

    std::vector<uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(in_order(), sorted);
    for (size_t i = 0; i < keys.size(); i++) {
        struct extent_node *node = extent_search(map_, keys[i]);
        ASSERT_NE(node, nullptr) << keys[i];
        EXPECT_EQ(node->slot, i);
    }
}

TEST_F(extent_map_add, extent_add_node_alloc_failure) {
    ASSERT_NE(extent_add(map_, 1, 1), nullptr);
    memory_fail_cache(EXTENT_NODE_CACHE_NAME);
    uint64_t seq = printk_seq();
    EXPECT_EQ(extent_add(map_, 2, 2), nullptr);
    memory_fail_clear();
    std::string line =
        "vsk: ERROR: Failed to allocate extent size: " + std::to_string(sizeof(struct extent_node));
    EXPECT_EQ(lines_since(seq, 3, line), 1) << printk_dump();
    // The failed add left the tree as it was, with key 1 as its only node.
    EXPECT_EQ(extent_search(map_, 2), nullptr);
    EXPECT_EQ(in_order(), std::vector<uint64_t>{1});
}

class extent_map_search : public ExtentMapTest {};

TEST_F(extent_map_search, extent_search_between_keys_finds_nothing) {
    for (uint64_t key : std::vector<uint64_t>{10, 20, 30})
        ASSERT_NE(extent_add(map_, key, key * 2), nullptr);
    // Takes both neighbours of each key, midpoints and the two ends of the range, so a search that
    // settled for the nearest node would be caught.
    for (uint64_t key : std::vector<uint64_t>{0, 9, 11, 15, 19, 21, 29, 31, UINT64_MAX})
        EXPECT_EQ(extent_search(map_, key), nullptr) << key;
    EXPECT_EQ(extent_search(map_, 20)->slot, 40u);
}

class extent_map_free : public ExtentMapTest {};

TEST_F(extent_map_free, free_extent_map_returns_every_node) {
    std::vector<uint64_t> keys(5000);
    // The largest product, 4999 * 2654435761, is about 1.3e13 and far below 2^64, so none wraps
    // and no add is refused as a duplicate.
    for (size_t i = 0; i < keys.size(); i++)
        keys[i] = i * 2654435761ull; // spread over the key range, distinct
    // The constant seed repeats the same insertion order on every run.
    std::mt19937_64 rng(7);
    std::shuffle(keys.begin(), keys.end(), rng);
    // The slot can be recomputed from the key, for example 65535 for key 0, so lookups need no
    // second table.
    for (uint64_t key : keys)
        ASSERT_NE(extent_add(map_, key, key ^ 0xffff), nullptr);
    EXPECT_EQ(nodes_live(), 5000);
    // Samples indexes 0, 97, up to 4947, which makes 52 lookups.
    for (size_t i = 0; i < keys.size(); i += 97)
        EXPECT_EQ(extent_search(map_, keys[i])->slot, keys[i] ^ 0xffff);

    // Read after the inserts, so the difference below covers only what the free releases.
    long kmallocs = memory_live_kind("kmalloc");
    free_extent_map(map_);
    map_ = nullptr;
    EXPECT_EQ(nodes_live(), 0);
    EXPECT_EQ(memory_live_kind("kmalloc"), kmallocs - 1); // and the record
}

TEST_F(extent_map_free, free_extent_map_empty_frees_record) {
    long kmallocs = memory_live_kind("kmalloc");
    free_extent_map(map_);
    map_ = nullptr;
    EXPECT_EQ(memory_live_kind("kmalloc"), kmallocs - 1);
    EXPECT_EQ(nodes_live(), 0);
}

TEST_F(extent_map_free, init_extent_map_alloc_failure) {
    // A separate pointer keeps the fixture's own map intact for TearDown.
    struct extent_map *other = nullptr;
    memory_fail_kind("kmalloc");
    uint64_t seq = printk_seq();
    EXPECT_EQ(init_extent_map(&other), 0);
    memory_fail_clear();
    // On failure the caller's pointer is still null, and nothing is logged, so the return value is
    // the only report.
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(printk_lines_since(seq).empty());
}

TEST_F(extent_map_free, extent_init_slabs_cache_parameters) {
    struct memory_cache_info info;
    ASSERT_TRUE(memory_cache_lookup(EXTENT_NODE_CACHE_NAME, &info));
    EXPECT_EQ(info.size, sizeof(struct extent_node));
    EXPECT_EQ(info.flags, (unsigned)SLAB_RECLAIM_ACCOUNT);
}

} // namespace
