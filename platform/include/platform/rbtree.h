/* SPDX-License-Identifier: GPL-2.0 */
// Red-black trees with the kernel's interface. The caller walks down and links
// a new node itself (rb_link_node), then rebalances (rb_insert_color); the
// tree does no comparisons and no allocation. No function sleeps; the caller
// provides the locking.
#pragma once

#include "platform/types.h"

// The parent pointer and the colour share one word: nodes are at least
// long-aligned, so bit 0 is free for the colour (0 red, 1 black).
struct rb_node {
    unsigned long __rb_parent_color;
    struct rb_node *rb_right;
    struct rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
    struct rb_node *rb_node;
};

#define RB_RED 0
#define RB_BLACK 1

#define RB_ROOT                                                                                    \
    { nullptr }
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                                           \
    ({                                                                                             \
        __typeof__(ptr) ____ptr = (ptr);                                                           \
        ____ptr ? rb_entry(____ptr, type, member) : nullptr;                                       \
    })

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
// A node that is in no tree points at itself.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

static inline struct rb_node *rb_parent(const struct rb_node *node) {
    return (struct rb_node *)(node->__rb_parent_color & ~3UL);
}

// Makes node a red leaf below parent at *link (parent's child slot or the root).
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
                                struct rb_node **link) {
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
// Puts replacement where victim is, without rebalancing; same key order required.
void rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root);

struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
