// SPDX-License-Identifier: GPL-2.0
// Shared accounting of slab.cpp and page.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gfp.h"

enum class alloc_kind { kmalloc, kvmalloc, page, cache, cache_create, count };

// Counters of every cache of one name, interned once so that allocations from
// a cache need no lookup by name. Never freed.
struct cache_counters;
cache_counters *memory_intern_cache(const char *name);

// Checks the context for flags that may sleep (naming caller in the report)
// and applies fault injection. 0: the allocation must fail; otherwise the
// attempt's sequence number, to be given to memory_alloc_record.
uint64_t memory_alloc_begin(alloc_kind kind, const cache_counters *cache, gfp_t gfp,
                            const void *caller);
// Records a successful allocation under the key (the returned pointer). object
// is carried along for the allocator (the page descriptors of page memory).
void memory_alloc_record(const void *key, uint64_t seq, alloc_kind kind, cache_counters *cache,
                         size_t size, const void *caller, const void *object = nullptr);
// Removes the record. False (after reporting a bug) when key is not a live
// allocation of that kind, or object is given and differs from the recorded
// one: the caller must not free it. The report names object when given.
bool memory_free_record(const void *key, alloc_kind kind, size_t *size,
                        const void *object = nullptr);
// True when key is a live allocation of that kind; its size and object through
// the pointers.
bool memory_is_live(const void *key, alloc_kind kind, size_t *size = nullptr,
                    const void **object = nullptr);

// Fill pattern of memory handed out without __GFP_ZERO, so that code relying
// on fresh memory being zero fails visibly.
#define MEMORY_POISON_BYTE 0xa5
