// Shared accounting of slab.cpp and page.cpp.
#pragma once

#include <cstddef>

#include "platform/gfp.h"

enum class alloc_kind { kmalloc, kvmalloc, page, cache, cache_create, count };

// Checks the context for flags that may sleep (naming caller in the report)
// and applies fault injection. False: the allocation must fail.
bool memory_alloc_begin(alloc_kind kind, const char *cache_name, gfp_t gfp, const void *caller);
// Records a successful allocation under the key (the returned pointer).
void memory_alloc_record(const void *key, alloc_kind kind, const char *cache_name, size_t size,
                         const void *caller);
// Removes the record. False (after reporting a bug) when key is not a live
// allocation of that kind: the caller must not free it.
bool memory_free_record(const void *key, alloc_kind kind, size_t *size);
// True when key is a live allocation of that kind; its size through size.
bool memory_is_live(const void *key, alloc_kind kind, size_t *size = nullptr);

// Fill pattern of memory handed out without __GFP_ZERO, so that code relying
// on fresh memory being zero fails visibly.
#define MEMORY_POISON_BYTE 0xa5
