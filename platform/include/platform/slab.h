/* SPDX-License-Identifier: GPL-2.0 */
// Slab allocator: kmalloc and friends, kvmalloc, and object caches.
//
// Every allocation is counted per kind and per cache (see model/memory.h) and
// may be made to fail by the model's fault injection. Allocations whose flags
// allow direct reclaim may sleep.
#pragma once

#include "platform/types.h"
#include "platform/gfp.h"

typedef unsigned int slab_flags_t;

#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u

#define ARCH_KMALLOC_MINALIGN 16
#define L1_CACHE_BYTES 64
// Largest kmalloc (order-10 pages); larger requests fail as in the kernel.
// kvmalloc refuses anything above INT_MAX bytes.
#define KMALLOC_MAX_SIZE (1UL << 22)

struct kmem_cache;

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kmalloc_array(size_t n, size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
// Grows or shrinks a kmalloc allocation; NULL p acts as kmalloc. On failure the
// old allocation stays valid.
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
// Usable size of a kmalloc allocation.
size_t ksize(const void *p);

void *kvmalloc(size_t size, gfp_t flags);
void *kvzalloc(size_t size, gfp_t flags);
void *kvcalloc(size_t n, size_t size, gfp_t flags);
void kvfree(const void *p);

// Returns NULL on failure. The name is kept by reference, as the kernel does.
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void *));
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cache, void *obj);
// Reports a bug when objects of the cache are still allocated. NULL is ignored.
void kmem_cache_destroy(struct kmem_cache *cache);
unsigned int kmem_cache_size(struct kmem_cache *cache);
