// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "platform/hash.h"
#include "platform/rbtree.h"
#include "platform/string.h"

namespace {

// Checks the red-black tree against a std::set used as reference, and the hash and bounded copy
// helpers against fixed results. The tree knows nothing of keys, so insert() finds the place by
// key, links the node and then has the tree rebalance itself. expect_matches() checks colours,
// black height, parent links and order between runs of changes. Items embed their rb_node, so the
// vectors owning them get their full size before a node is linked: a reallocation would leave the
// tree pointing at freed memory.
struct item {
    struct rb_node node;
    uint64_t key;
};

bool insert(struct rb_root *root, struct item *it) {
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        struct item *cur = rb_entry(*link, struct item, node);
        // The parent has to be saved before link moves on to one of its child slots.
        parent = *link;
        if (it->key < cur->key)
            link = &(*link)->rb_left;
        else if (it->key > cur->key)
            link = &(*link)->rb_right;
        else
            return false;
    }
    // link now addresses the null slot where the search ended, or root->rb_node with a null parent
    // in an empty tree. rb_link_node() only attaches the node; rb_insert_color() then recolours
    // and rotates, so it must come second.
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
    return true;
}

bool is_black(const struct rb_node *n) {
    // Null children count as black. The colour sits in the low bit of the word that also holds the
    // parent's address.
    return !n || (n->__rb_parent_color & 1) == RB_BLACK;
}

// Black height of the subtree, or -1 when a rule is broken below n.
int check_subtree(const struct rb_node *n, const struct rb_node *parent) {
    if (!n)
        return 1;
    if (rb_parent(n) != parent)
        return -1;
    if (!is_black(n) && (!is_black(n->rb_left) || !is_black(n->rb_right)))
        return -1; // red node with a red child
    // Null counts 1, so a lone black root gives 1 + 1 = 2 and a red leaf gives 1.
    int left = check_subtree(n->rb_left, n), right = check_subtree(n->rb_right, n);
    if (left < 0 || right < 0 || left != right)
        return -1;
    return left + is_black(n);
}

void expect_matches(const struct rb_root *root, const std::set<uint64_t> &ref) {
    // A failing ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(is_black(root->rb_node));
    ASSERT_GT(check_subtree(root->rb_node, nullptr), 0);
    auto it = ref.begin();
    const struct rb_node *prev = nullptr;
    for (struct rb_node *n = rb_first(root); n; n = rb_next(n), ++it) {
        ASSERT_NE(it, ref.end());
        ASSERT_EQ(rb_entry(n, struct item, node)->key, *it);
        ASSERT_EQ(rb_prev(n), prev);
        prev = n;
    }
    ASSERT_EQ(it, ref.end());
    ASSERT_EQ(rb_last(root), prev);
    ASSERT_EQ(RB_EMPTY_ROOT(root), ref.empty());
}

TEST(rbtree_random, inserts_and_erases_match_a_reference_set) {
    std::mt19937_64 rng(12345);
    const int capacity = 2000;
    std::vector<item> items(capacity);
    std::vector<bool> in_tree(capacity, false);
    std::set<uint64_t> ref;
    struct rb_root root = RB_ROOT;
    for (int i = 0; i < capacity; i++) {
        items[i].key = rng() % 5000; // duplicates happen and are refused
        RB_CLEAR_NODE(&items[i].node);
    }
    for (int step = 0; step < 20000; step++) {
        int i = (int)(rng() % capacity);
        if (!in_tree[i]) {
            bool added = insert(&root, &items[i]);
            // A refused duplicate stays marked as outside the tree, so the branch below never
            // erases a node that was not linked.
            ASSERT_EQ(added, ref.insert(items[i].key).second);
            in_tree[i] = added;
        } else {
            rb_erase(&items[i].node, &root);
            RB_CLEAR_NODE(&items[i].node);
            ref.erase(items[i].key);
            in_tree[i] = false;
        }
        if (step % 97 == 0)
            expect_matches(&root, ref);
    }
    expect_matches(&root, ref);
    // Drain in key order, as a map is freed.
    while (struct rb_node *n = rb_first(&root)) {
        ref.erase(rb_entry(n, struct item, node)->key);
        rb_erase(n, &root);
    }
    expect_matches(&root, ref);
}

TEST(rbtree_random, sorted_and_extreme_keys) {
    const uint64_t keys[] = {0, 1, UINT64_MAX, UINT64_MAX - 1, 1ull << 63};
    std::vector<item> items(1000 + ARRAY_SIZE(keys));
    std::set<uint64_t> ref;
    struct rb_root root = RB_ROOT;
    for (size_t i = 0; i < items.size(); i++) {
        // The five extremes go in first, then 105 for i = 5 up to 1104, so no key repeats and each
        // insert must succeed.
        items[i].key = i < ARRAY_SIZE(keys) ? keys[i] : 100 + i; // ascending run: worst case
        ASSERT_TRUE(insert(&root, &items[i]));
        ref.insert(items[i].key);
    }
    expect_matches(&root, ref);
    EXPECT_EQ(rb_entry(rb_first(&root), struct item, node)->key, 0u);
    EXPECT_EQ(rb_entry(rb_last(&root), struct item, node)->key, UINT64_MAX);
}

TEST(rbtree_random, empty_tree_and_cleared_node) {
    struct rb_root root = RB_ROOT;
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);
    item lone;
    RB_CLEAR_NODE(&lone.node);
    EXPECT_TRUE(RB_EMPTY_NODE(&lone.node));
    EXPECT_EQ(rb_next(&lone.node), nullptr);
}

TEST(hash_multiplicative, hash_64_and_hash_32_take_top_bits) {
    EXPECT_EQ(hash_64(1, 8), 0x61u);
    // Doubling the input shifts the product left by one: 0x61 is 0110 0001, so the top four bits
    // become 1100, which is 0xC.
    EXPECT_EQ(hash_64(2, 4), 0xCu);
    EXPECT_EQ(hash_64(0, 10), 0u);
    EXPECT_EQ(hash_32(1, 16), 0x61C8u);
    for (uint64_t v = 0; v < 1000; v++)
        ASSERT_LT(hash_64(v * 4096, 8), 256u);
}

TEST(string_helpers, strscpy_copies_or_reports_truncation) {
    // Six bytes hold five characters and the terminator, so "abcde" just fits and "abcdef" is cut.
    char buf[6];
    EXPECT_EQ(strscpy(buf, "abc", sizeof(buf)), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strscpy(buf, "abcde", sizeof(buf)), 5);
    EXPECT_EQ(strscpy(buf, "abcdef", sizeof(buf)), -E2BIG);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(strscpy(buf, "x", 0), -E2BIG);
}

} // namespace
