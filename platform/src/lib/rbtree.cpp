// SPDX-License-Identifier: GPL-2.0
// Red-black tree rebalancing. Rules kept: every node is red or black, the root
// is black, a red node has no red child, and every path from a node down to an
// empty child passes the same number of black nodes.
#include "platform/rbtree.h"

namespace {

// Rebalances a red-black tree after an insertion or removal and walks it in order. A caller links
// a new red leaf itself and then calls rb_insert_color, while rb_erase does its own unlinking and
// calls erase_fixup when a black node left the tree. Parent address and colour share
// __rb_parent_color, with the colour in bit 0, so nodes must lie at even addresses. Nothing here
// compares keys or takes a lock; both are up to the caller.
bool is_red(const struct rb_node *n) {
    return n && (n->__rb_parent_color & 1) == RB_RED;
}
bool is_black(const struct rb_node *n) {
    return !is_red(n);
} // empty children are black
int color_of(const struct rb_node *n) {
    return (int)(n->__rb_parent_color & 1);
}

void set_color(struct rb_node *n, int color) {
    // Clears only bit 0, so the parent address survives a recolouring.
    n->__rb_parent_color = (n->__rb_parent_color & ~1UL) | (unsigned long)color;
}

void set_parent(struct rb_node *n, struct rb_node *parent) {
    // Keeps only the colour bit of the old word; a null parent marks the root.
    n->__rb_parent_color = (n->__rb_parent_color & 1) | (unsigned long)parent;
}

// Points whatever referred to old_child (parent's slot, or the root) at new_child.
void replace_child(struct rb_node *parent, struct rb_node *old_child, struct rb_node *new_child,
                   struct rb_root *root) {
    // Only the downward link changes here; callers set new_child's parent themselves. The parent's
    // slot must still hold old_child, since the side is found by comparing with it.
    if (!parent)
        root->rb_node = new_child;
    else if (parent->rb_left == old_child)
        parent->rb_left = new_child;
    else
        parent->rb_right = new_child;
}

// x's right child takes x's place; x becomes its left child.
void rotate_left(struct rb_node *x, struct rb_root *root) {
    struct rb_node *y = x->rb_right;
    struct rb_node *parent = rb_parent(x);
    // y's left subtree sorts between x and y, so it can move under x. With x=10, y=20 and 15 left
    // of y, 20 ends on top, 10 is its left child and 15 the right child of 10.
    x->rb_right = y->rb_left;
    if (y->rb_left)
        set_parent(y->rb_left, x);
    replace_child(parent, x, y, root);
    set_parent(y, parent);
    y->rb_left = x;
    set_parent(x, y);
}

// Mirror of rotate_left.
void rotate_right(struct rb_node *x, struct rb_root *root) {
    struct rb_node *y = x->rb_left;
    struct rb_node *parent = rb_parent(x);
    x->rb_left = y->rb_right;
    if (y->rb_right)
        set_parent(y->rb_right, x);
    replace_child(parent, x, y, root);
    set_parent(y, parent);
    y->rb_right = x;
    set_parent(x, y);
}

// Restores the black heights after a black node was removed above x: the
// subtree at x (possibly empty, below parent) has one black node too few.
void erase_fixup(struct rb_node *x, struct rb_node *parent, struct rb_root *root) {
    // A red x ends the loop because painting it black supplies the missing node; at the root,
    // every path is short by the same one.
    while (x != root->rb_node && is_black(x)) {
        if (x == parent->rb_left) {
            struct rb_node *w = parent->rb_right;
            // w exists, since its side has at least one black node more than x's. If it is red,
            // rotating it above parent gives x a black sibling without changing any black count.
            if (is_red(w)) {
                set_color(w, RB_BLACK);
                set_color(parent, RB_RED);
                rotate_left(parent, root);
                w = parent->rb_right;
            }
            // Reddening w makes its side one short as well, so the shortage moves up to parent. If
            // parent is red, the loop stops there and the last line blackens it.
            if (is_black(w->rb_left) && is_black(w->rb_right)) {
                set_color(w, RB_RED);
                x = parent;
                parent = rb_parent(x);
                continue;
            }
            // Only the near child of w is red: rotate it above w so that the far child is red, as
            // the final rotation needs.
            if (is_black(w->rb_right)) {
                set_color(w->rb_left, RB_BLACK);
                set_color(w, RB_RED);
                rotate_right(w, root);
                w = parent->rb_right;
            }
            // w takes over parent's place and colour, the black parent adds the missing node on
            // x's side, and the blackened far child makes up for w on the other.
            set_color(w, color_of(parent));
            set_color(parent, RB_BLACK);
            set_color(w->rb_right, RB_BLACK);
            rotate_left(parent, root);
        } else {
            // Mirror of the branch above, with left and right exchanged.
            struct rb_node *w = parent->rb_left;
            if (is_red(w)) {
                set_color(w, RB_BLACK);
                set_color(parent, RB_RED);
                rotate_right(parent, root);
                w = parent->rb_left;
            }
            if (is_black(w->rb_left) && is_black(w->rb_right)) {
                set_color(w, RB_RED);
                x = parent;
                parent = rb_parent(x);
                continue;
            }
            if (is_black(w->rb_left)) {
                set_color(w->rb_right, RB_BLACK);
                set_color(w, RB_RED);
                rotate_left(w, root);
                w = parent->rb_left;
            }
            set_color(w, color_of(parent));
            set_color(parent, RB_BLACK);
            set_color(w->rb_left, RB_BLACK);
            rotate_right(parent, root);
        }
        // The shortage is gone; naming the root here makes the last line keep it black.
        x = root->rb_node;
        break;
    }
    // x is null when the last node was removed.
    if (x)
        set_color(x, RB_BLACK);
}

struct rb_node *leftmost(struct rb_node *n) {
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

struct rb_node *rightmost(struct rb_node *n) {
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

} // namespace

void rb_insert_color(struct rb_node *node, struct rb_root *root) {
    // On each pass node is red, and the only rule that can be broken is that its parent may be red
    // too.
    for (;;) {
        struct rb_node *parent = rb_parent(node);
        if (!parent) {
            // Blackening the root adds one black node to every path, so the counts stay equal.
            set_color(node, RB_BLACK);
            return;
        }
        if (is_black(parent))
            return;
        // parent is red, so it is not the root and gparent exists.
        struct rb_node *gparent = rb_parent(parent);
        bool parent_is_left = parent == gparent->rb_left;
        struct rb_node *uncle = parent_is_left ? gparent->rb_right : gparent->rb_left;
        if (is_red(uncle)) {
            // Push the red up: recolour and continue from the grandparent.
            set_color(parent, RB_BLACK);
            set_color(uncle, RB_BLACK);
            set_color(gparent, RB_RED);
            node = gparent;
            continue;
        }
        if (parent_is_left) {
            // node is an inner grandchild: rotate it to the outside first, after which it stands
            // above its old parent and takes that role.
            if (node == parent->rb_right) {
                rotate_left(parent, root);
                parent = node;
            }
            rotate_right(gparent, root);
        } else {
            if (node == parent->rb_left) {
                rotate_right(parent, root);
                parent = node;
            }
            rotate_left(gparent, root);
        }
        // parent now tops the subtree, black with two red children, so the black count is what it
        // was and nothing above changes. Inserting 20 under 10, the red left child of a black 30,
        // ends with 20 black above 10 and 30.
        set_color(parent, RB_BLACK);
        set_color(gparent, RB_RED);
        return;
    }
}

void rb_erase(struct rb_node *node, struct rb_root *root) {
    struct rb_node *child, *parent;
    int removed_color;
    // With at most one child, that child (or null) simply moves up into node's place.
    if (!node->rb_left || !node->rb_right) {
        child = node->rb_left ? node->rb_left : node->rb_right;
        parent = rb_parent(node);
        removed_color = color_of(node);
        if (child)
            set_parent(child, parent);
        replace_child(parent, node, child, root);
    } else {
        // Two children: the successor takes node's place and colour; the
        // colour that leaves the tree is the successor's.
        struct rb_node *succ = leftmost(node->rb_right);
        child = succ->rb_right;
        removed_color = color_of(succ);
        // The successor is node's own right child and keeps its right subtree, so the gap opens
        // directly below succ.
        if (rb_parent(succ) == node) {
            parent = succ;
        } else {
            parent = rb_parent(succ);
            // succ was the leftmost node of a subtree below this parent, so it was a left child.
            parent->rb_left = child;
            if (child)
                set_parent(child, parent);
            succ->rb_right = node->rb_right;
            set_parent(node->rb_right, succ);
        }
        succ->rb_left = node->rb_left;
        set_parent(node->rb_left, succ);
        replace_child(rb_parent(node), node, succ, root);
        // Copies parent and colour in one go; succ's own colour had to be read before this.
        succ->__rb_parent_color = node->__rb_parent_color;
    }
    // Losing a red node changes no black count. child may be null, which is why parent is passed
    // separately.
    if (removed_color == RB_BLACK)
        erase_fixup(child, parent, root);
}

// Swaps nodes without rebalancing or comparing, so replacement must sort exactly where victim did.
void rb_replace_node(struct rb_node *victim, struct rb_node *replacement, struct rb_root *root) {
    struct rb_node *parent = rb_parent(victim);
    *replacement = *victim;
    if (victim->rb_left)
        set_parent(victim->rb_left, replacement);
    if (victim->rb_right)
        set_parent(victim->rb_right, replacement);
    replace_child(parent, victim, replacement, root);
}

struct rb_node *rb_first(const struct rb_root *root) {
    return root->rb_node ? leftmost(root->rb_node) : nullptr;
}

struct rb_node *rb_last(const struct rb_root *root) {
    return root->rb_node ? rightmost(root->rb_node) : nullptr;
}

struct rb_node *rb_next(const struct rb_node *node) {
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_right)
        return leftmost(node->rb_right);
    struct rb_node *parent;
    // Climb for as long as node is a right child; the first ancestor reached from its left side
    // comes next. From the last node the climb runs past the root and gives null.
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

struct rb_node *rb_prev(const struct rb_node *node) {
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_left)
        return rightmost(node->rb_left);
    struct rb_node *parent;
    // Mirror of rb_next: the first ancestor reached from its right side comes before node.
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}
