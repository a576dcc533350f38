// SPDX-License-Identifier: GPL-2.0
// Extent map: chunk number -> backing-store slot, a red-black tree of nodes
// drawn from one module-wide slab cache.
#pragma once

#include "platform/rbtree.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/types.h"

#define EXTENT_NODE_CACHE_NAME "qm_extent_node"

struct extent_map {
    spinlock_t lock; // guards root; taken irqsave
    struct rb_root root;
};

struct extent_node {
    struct rb_node node;
    u64 chunk; // key
    u64 slot;  // value
};

extern struct kmem_cache *extent_node_slab;

// 1 when the node cache was created, 0 after logging. Module load only.
int extent_init_slabs(void);
// Destroys the node cache if there is one; a second call does nothing.
void extent_destory_slabs(void);

// 1 with *out set to an empty map, 0 when the record cannot be allocated. May sleep.
int init_extent_map(struct extent_map **out);
// Frees every node and the map. The caller guarantees nobody else uses it.
void free_extent_map(struct extent_map *map);

// The new node, or NULL when no node can be had or the chunk is present. May sleep.
struct extent_node *extent_add(struct extent_map *map, u64 chunk, u64 slot);
// The node of exactly this chunk, or NULL. Does not sleep.
struct extent_node *extent_search(struct extent_map *map, u64 chunk);
