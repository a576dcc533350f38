// SPDX-License-Identifier: GPL-2.0
// The red-black tree functions that the model's rbtree.h declares, over the
// kernel's (same node and root layout, checked below).
#include "platform/rbtree.h"

KL_RECORD(struct rb_node, rb_node);
KL_CHECK(struct rb_node, rb_node, __rb_parent_color);
KL_CHECK(struct rb_node, rb_node, rb_right);
KL_CHECK(struct rb_node, rb_node, rb_left);
KL_RECORD(struct rb_root, rb_root);

void rb_insert_color(struct rb_node *node, struct rb_root *root) {
    kg_rb_insert_color(node, root);
}

void rb_erase(struct rb_node *node, struct rb_root *root) {
    kg_rb_erase(node, root);
}

void rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root) {
    kg_rb_replace_node(victim, replacement, root);
}

struct rb_node *rb_first(const struct rb_root *root) {
    return kg_rb_first(root);
}

struct rb_node *rb_last(const struct rb_root *root) {
    return kg_rb_last(root);
}

struct rb_node *rb_next(const struct rb_node *node) {
    return kg_rb_next(node);
}

struct rb_node *rb_prev(const struct rb_node *node) {
    return kg_rb_prev(node);
}
