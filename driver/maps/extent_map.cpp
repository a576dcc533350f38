// SPDX-License-Identifier: GPL-2.0
#include "driver/maps/extent_map.h"

#include "driver/common/globals.h"
#include "driver/common/log.h"

struct kmem_cache *extent_node_slab;

int extent_init_slabs(void) {
    extent_node_slab = kmem_cache_create(EXTENT_NODE_CACHE_NAME, sizeof(struct extent_node), 0,
                                         SLAB_RECLAIM_ACCOUNT, nullptr);
    if (!extent_node_slab) {
        vsk_err("Failed to create extent_node slab!");
        return 0;
    }
    return 1;
}

void extent_destory_slabs(void) {
    kmem_cache_destroy(extent_node_slab);
    extent_node_slab = nullptr;
}

int init_extent_map(struct extent_map **out) {
    struct extent_map *map = (struct extent_map *)kmalloc(sizeof(*map), GFP_KERNEL);
    if (!map)
        return 0;
    spin_lock_init(&map->lock);
    lockdep_set_rank(&map->lock, RANK_LEAF);
    map->root = RB_ROOT;
    *out = map;
    return 1;
}

void free_extent_map(struct extent_map *map) {
    struct rb_node *first;

    // Starts again from the leftmost node each round, so no link is ever read from a node already
    // freed.
    while ((first = rb_first(&map->root))) {
        rb_erase(first, &map->root);
        kmem_cache_free(extent_node_slab, rb_entry(first, struct extent_node, node));
    }
    kfree(map);
}

struct extent_node *extent_add(struct extent_map *map, u64 chunk, u64 slot) {
    struct rb_node **link = &map->root.rb_node, *parent = nullptr;
    struct extent_node *node;
    unsigned long flags;

    // Allocated before locking, since GFP_KERNEL may sleep and a spinlock holder must not.
    node = (struct extent_node *)kmem_cache_alloc(extent_node_slab, GFP_KERNEL);
    if (!node) {
        vsk_err("Failed to allocate extent size: %ld", (long)sizeof(struct extent_node));
        return nullptr;
    }
    node->chunk = chunk;
    node->slot = slot;

    spin_lock_irqsave(&map->lock, flags);
    // Ends with link at the empty child pointer to fill and parent as its owner. With root 5 and
    // right child 9, chunk 7 goes right, then left, and stops at 9's rb_left.
    while (*link) {
        struct extent_node *here = rb_entry(*link, struct extent_node, node);
        parent = *link;
        if (chunk < here->chunk) {
            link = &parent->rb_left;
        } else if (chunk > here->chunk) {
            link = &parent->rb_right;
        } else {
            // A present chunk keeps its old slot; the unused node goes back.
            spin_unlock_irqrestore(&map->lock, flags);
            kmem_cache_free(extent_node_slab, node);
            return nullptr;
        }
    }
    rb_link_node(&node->node, parent, link);
    rb_insert_color(&node->node, &map->root);
    spin_unlock_irqrestore(&map->lock, flags);
    return node;
}

struct extent_node *extent_search(struct extent_map *map, u64 chunk) {
    struct rb_node *at;
    struct extent_node *found = nullptr;
    unsigned long flags;

    spin_lock_irqsave(&map->lock, flags);
    at = map->root.rb_node;
    while (at) {
        struct extent_node *here = rb_entry(at, struct extent_node, node);
        if (chunk < here->chunk) {
            at = at->rb_left;
        } else if (chunk > here->chunk) {
            at = at->rb_right;
        } else {
            found = here;
            break;
        }
    }
    // The node stays valid after unlocking until free_extent_map, which alone here frees linked
    // nodes.
    spin_unlock_irqrestore(&map->lock, flags);
    return found;
}
