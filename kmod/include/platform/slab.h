/* SPDX-License-Identifier: GPL-2.0 */
// Slab allocator: the kernel's kmalloc family and object caches.
#pragma once

#include "platform/gfp.h"
#include "platform/types.h"

// Passes allocation and freeing to the kernel's slab allocator through the glue. Memory goes back
// by the route it came: kmalloc family to kfree, kvmalloc family to kvfree, and cache objects to
// kmem_cache_free with their own cache. Allocations return NULL on failure.
typedef unsigned int slab_flags_t;

#define SLAB_HWCACHE_ALIGN ((slab_flags_t)KC_SLAB_HWCACHE_ALIGN)
#define SLAB_RECLAIM_ACCOUNT ((slab_flags_t)KC_SLAB_RECLAIM_ACCOUNT)

#define ARCH_KMALLOC_MINALIGN KC_ARCH_KMALLOC_MINALIGN
#define L1_CACHE_BYTES KC_L1_CACHE_BYTES
#define KMALLOC_MAX_SIZE ((unsigned long)KC_KMALLOC_MAX_SIZE)

struct kmem_cache;

static inline void *kmalloc(size_t size, gfp_t flags) {
    return kg_kmalloc(size, flags);
}
static inline void *kzalloc(size_t size, gfp_t flags) {
    return kg_kzalloc(size, flags);
}
// Returns NULL if n * size overflows, where a plain kmalloc(n * size) would allocate too little.
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags) {
    return kg_kmalloc_array(n, size, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) {
    return kg_kcalloc(n, size, flags);
}
// On failure the old block stays allocated, so keep the old pointer until the result is checked.
static inline void *krealloc(const void *p, size_t new_size, gfp_t flags) {
    return kg_krealloc(p, new_size, flags);
}
static inline void kfree(const void *p) {
    kg_kfree(p);
}
static inline size_t ksize(const void *p) {
    return kg_ksize(p);
}
// May fall back to pages that are not physically contiguous, which kfree cannot release.
static inline void *kvmalloc(size_t size, gfp_t flags) {
    return kg_kvmalloc(size, flags);
}
static inline void *kvzalloc(size_t size, gfp_t flags) {
    return kg_kvzalloc(size, flags);
}
static inline void *kvcalloc(size_t n, size_t size, gfp_t flags) {
    return kg_kvcalloc(n, size, flags);
}
static inline void kvfree(const void *p) {
    kg_kvfree(p);
}
// ctor runs when the cache gets new memory, not at each allocation, so objects must be freed in
// their constructed state.
static inline struct kmem_cache *kmem_cache_create(const char *name, unsigned int size,
                                                   unsigned int align, slab_flags_t flags,
                                                   void (*ctor)(void *)) {
    return kg_kmem_cache_create(name, size, align, flags, ctor);
}
static inline void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags) {
    return kg_kmem_cache_alloc(cache, flags);
}
// Zeroing wipes whatever a constructor set up.
static inline void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags) {
    return kg_kmem_cache_zalloc(cache, flags);
}
static inline void kmem_cache_free(struct kmem_cache *cache, void *obj) {
    kg_kmem_cache_free(cache, obj);
}
// All objects must have been freed first.
static inline void kmem_cache_destroy(struct kmem_cache *cache) {
    kg_kmem_cache_destroy(cache);
}
static inline unsigned int kmem_cache_size(struct kmem_cache *cache) {
    return kg_kmem_cache_size(cache);
}
