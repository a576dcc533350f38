// SPDX-License-Identifier: GPL-2.0
// kmalloc, kvmalloc and kmem_cache on host memory, with accounting and fault
// injection. Every object is a host allocation of its own, so the sanitizers
// see overruns and use after free of single objects.
#include <atomic>
#include <climits>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/slab.h"
#include "platform/model/bugs.h"
#include "platform/model/memory.h"
#include "mm/memory_internal.h"
#include "kernel/percpu_internal.h"

struct kmem_cache {
    std::string name;
    unsigned int size;  // object size as requested, bytes
    unsigned int align; // effective alignment, bytes
    unsigned int slot;  // allocated size per object: size rounded up to align
    slab_flags_t flags;
    void (*ctor)(void *);
    percpu_count live;        // objects allocated and not freed
    cache_counters *counters; // shared by every cache of this name
};

namespace {

// A request for zero bytes succeeds with this address, which is not NULL but must not be
// dereferenced. It has no record and no host memory, so the free and size paths test for it before
// they look anything up.
#define ZERO_SIZE_PTR ((void *)16)

// Caches that were destroyed with live objects are kept, as the kernel does,
// so that a late kmem_cache_free does not touch freed memory.
std::mutex caches_lock; // guards live_caches and leaked_caches
std::list<kmem_cache *> live_caches;
std::list<std::unique_ptr<kmem_cache>> leaked_caches;

// Doubles from 16 until the alignment covers the size or reaches a page. With 4096-byte pages, 100
// bytes get an alignment of 128 and 5000 bytes get 4096.
size_t kmalloc_align(size_t size) {
    size_t align = 16;
    while (align < size && align < PAGE_SIZE)
        align <<= 1;
    return align;
}

// align must be a power of two and a multiple of the pointer size: the rounding mask needs the
// first, posix_memalign needs both. kmalloc_align and kmem_cache_create keep to this.
void *host_alloc(size_t size, size_t align, gfp_t flags) {
    void *p = nullptr;
    size_t rounded = (size + align - 1) & ~(align - 1);
    if (posix_memalign(&p, align, rounded) != 0)
        return nullptr;
    // Fills the rounded size, padding included. Without __GFP_ZERO the caller finds a fixed
    // pattern, so code that relies on memory it never set does not work by the luck of fresh zero
    // pages.
    memset(p, (flags & __GFP_ZERO) ? 0 : MEMORY_POISON_BYTE, rounded);
    return p;
}

// The largest request of a kind; a larger one fails without being counted,
// before any host memory is touched.
size_t kind_max_size(alloc_kind kind) {
    return kind == alloc_kind::kmalloc ? KMALLOC_MAX_SIZE : (size_t)INT_MAX;
}

void *kind_alloc(alloc_kind kind, size_t size, gfp_t flags, const void *caller) {
    if (size > kind_max_size(kind))
        return nullptr;
    // A sequence of 0 refuses the request. This comes before the test for size 0, so an empty
    // request can be refused as well.
    uint64_t seq = memory_alloc_begin(kind, nullptr, flags, caller);
    if (!seq)
        return nullptr;
    if (size == 0)
        return ZERO_SIZE_PTR;
    void *p = host_alloc(size, kmalloc_align(size), flags);
    if (p)
        memory_alloc_record(p, seq, kind, nullptr, size, caller);
    return p;
}

// memory_free_record decides whether the host memory may go: when it returns false for this
// pointer and kind, nothing is freed.
void kind_free(alloc_kind kind, const void *p) {
    if (!p || p == ZERO_SIZE_PTR)
        return;
    if (memory_free_record(p, kind, nullptr))
        free(const_cast<void *>(p));
}

// n objects of size bytes, or NULL when the product overflows.
void *array_alloc(alloc_kind kind, size_t n, size_t size, gfp_t flags, const void *caller) {
    size_t bytes;
    // Without the check, 2^33 objects of 2^31 bytes would wrap to 0 on a 64-bit host and come back
    // as the zero-size marker, which looks like success.
    if (__builtin_mul_overflow(n, size, &bytes))
        return nullptr;
    return kind_alloc(kind, bytes, flags, caller);
}

} // namespace

void *kmalloc(size_t size, gfp_t flags) {
    // The return address is taken here and passed down, because in the helpers it would point into
    // this file instead of at the code that asked for the memory.
    return kind_alloc(alloc_kind::kmalloc, size, flags, __builtin_return_address(0));
}

void *kzalloc(size_t size, gfp_t flags) {
    return kind_alloc(alloc_kind::kmalloc, size, flags | __GFP_ZERO, __builtin_return_address(0));
}

void *kmalloc_array(size_t n, size_t size, gfp_t flags) {
    return array_alloc(alloc_kind::kmalloc, n, size, flags, __builtin_return_address(0));
}

void *kcalloc(size_t n, size_t size, gfp_t flags) {
    return array_alloc(alloc_kind::kmalloc, n, size, flags | __GFP_ZERO,
                       __builtin_return_address(0));
}

size_t ksize(const void *p) {
    size_t size = 0;
    if (!p || p == ZERO_SIZE_PTR || !memory_is_live(p, alloc_kind::kmalloc, &size))
        return 0;
    return size;
}

// Moves the data to a new block even when shrinking. If the new block cannot be had, the old one
// is untouched and still belongs to the caller. Growing 32 bytes to 100 copies 32; the other 68
// hold zeros or the poison, depending on flags.
void *krealloc(const void *p, size_t new_size, gfp_t flags) {
    if (new_size == 0) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    void *fresh = kind_alloc(alloc_kind::kmalloc, new_size, flags, __builtin_return_address(0));
    if (!fresh)
        return nullptr;
    if (p && p != ZERO_SIZE_PTR) {
        size_t old_size = ksize(p);
        memcpy(fresh, p, old_size < new_size ? old_size : new_size);
        kfree(p);
    }
    return fresh;
}

void kfree(const void *p) {
    kind_free(alloc_kind::kmalloc, p);
}

void *kvmalloc(size_t size, gfp_t flags) {
    return kind_alloc(alloc_kind::kvmalloc, size, flags, __builtin_return_address(0));
}

void *kvzalloc(size_t size, gfp_t flags) {
    return kind_alloc(alloc_kind::kvmalloc, size, flags | __GFP_ZERO, __builtin_return_address(0));
}

void *kvcalloc(size_t n, size_t size, gfp_t flags) {
    return array_alloc(alloc_kind::kvmalloc, n, size, flags | __GFP_ZERO,
                       __builtin_return_address(0));
}

// Frees memory from kvmalloc or kmalloc, like the kernel's kvfree.
void kvfree(const void *p) {
    // The kind has to be known before freeing, since kind_free names it to the accounting. NULL
    // and the zero-size marker fall to the second branch, where kind_free ignores them.
    if (p && p != ZERO_SIZE_PTR && memory_is_live(p, alloc_kind::kmalloc))
        kind_free(alloc_kind::kmalloc, p);
    else
        kind_free(alloc_kind::kvmalloc, p);
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     slab_flags_t flags, void (*ctor)(void *)) {
    // An align of 0 passes the power-of-two test and means no wish; 24 fails it, as 24 & 23 is 16.
    if (!name || size == 0 || (align & (align - 1)) != 0)
        return nullptr;
    uint64_t seq = memory_alloc_begin(alloc_kind::cache_create, nullptr, GFP_KERNEL,
                                      __builtin_return_address(0));
    if (!seq)
        return nullptr;
    // On a 64-bit host, size 20 with align 0 gives an alignment of 8 and a slot of 24. With
    // SLAB_HWCACHE_ALIGN and 64-byte cache lines both become 64.
    unsigned int effective = align < sizeof(void *) ? sizeof(void *) : align;
    if ((flags & SLAB_HWCACHE_ALIGN) && effective < L1_CACHE_BYTES)
        effective = L1_CACHE_BYTES;
    auto *cache = new kmem_cache{name,  size, effective, (size + effective - 1) & ~(effective - 1),
                                 flags, ctor, {},        memory_intern_cache(name)};
    memory_alloc_record(cache, seq, alloc_kind::cache_create, nullptr, sizeof(*cache),
                        __builtin_return_address(0));
    std::lock_guard<std::mutex> guard(caches_lock);
    live_caches.push_back(cache);
    return cache;
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags) {
    uint64_t seq =
        memory_alloc_begin(alloc_kind::cache, cache->counters, flags, __builtin_return_address(0));
    if (!seq)
        return nullptr;
    void *obj = host_alloc(cache->slot, cache->align, flags);
    if (!obj)
        return nullptr;
    // The constructor runs on every allocation, because objects are not kept for reuse. It comes
    // after the fill, so what it writes also survives a __GFP_ZERO request.
    if (cache->ctor)
        cache->ctor(obj);
    cache->live.add(1);
    memory_alloc_record(obj, seq, alloc_kind::cache, cache->counters, cache->size,
                        __builtin_return_address(0));
    return obj;
}

void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags) {
    return kmem_cache_alloc(cache, flags | __GFP_ZERO);
}

void kmem_cache_free(struct kmem_cache *cache, void *obj) {
    if (!obj)
        return;
    // A refused free leaves both the live count and the host memory as they were.
    if (!memory_free_record(obj, alloc_kind::cache, nullptr))
        return;
    cache->live.add(-1);
    free(obj);
}

// Whether the cache is deleted depends on its live count. Either way it leaves live_caches first,
// so memory_cache_lookup no longer finds it.
void kmem_cache_destroy(struct kmem_cache *cache) {
    if (!cache)
        return;
    if (!memory_free_record(cache, alloc_kind::cache_create, nullptr))
        return;
    std::lock_guard<std::mutex> guard(caches_lock);
    live_caches.remove(cache);
    long live = cache->live.sum();
    if (live == 0) {
        delete cache;
        return;
    }
    // The list takes ownership and keeps the cache until the process ends, so the report below can
    // still read its name.
    leaked_caches.emplace_back(cache);
    platform_report_bug("kmem_cache_destroy %s: Slab cache still has objects (%ld)",
                        cache->name.c_str(), live);
}

unsigned int kmem_cache_size(struct kmem_cache *cache) {
    return cache->size;
}

bool memory_cache_lookup(const char *name, struct memory_cache_info *info) {
    std::lock_guard<std::mutex> guard(caches_lock);
    // Searches from the newest, so among live caches of one name the last created is reported. The
    // lock is held while info is filled, which keeps kmem_cache_destroy from deleting the cache
    // meanwhile. info is left alone when nothing matches.
    for (auto it = live_caches.rbegin(); it != live_caches.rend(); ++it) {
        if ((*it)->name != name)
            continue;
        *info = memory_cache_info{(*it)->size, (*it)->align, (*it)->flags, (*it)->live.sum()};
        return true;
    }
    return false;
}
