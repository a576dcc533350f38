/* SPDX-License-Identifier: GPL-2.0 */
// Model control: memory accounting, leak checks and allocation fault injection.
//
// Allocation kinds: "kmalloc" (kmalloc, kzalloc, kcalloc, krealloc, kstrdup),
// "kvmalloc", "page" (alloc_pages, __get_free_pages), "cache" (objects of a
// kmem_cache, also counted under the cache's name) and "cache_create" (the
// kmem_cache records themselves).
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct page;

long memory_live(void);                    // live allocations of every kind
long memory_live_kind(const char *kind);   // live allocations of one kind
long memory_live_cache(const char *name);  // live objects of caches of that name
long memory_total_kind(const char *kind);  // successful allocations of one kind, ever
long memory_total_cache(const char *name); // successful allocations from caches of that name
uint64_t memory_allocation_attempts(void); // every attempt, failed or not

// What a test compares against after a scenario.
struct memory_state {
    uint64_t seq; // sequence number of the last allocation attempt
    std::map<std::string, long> live_by_kind;
    std::map<std::string, long> live_by_cache;
};
struct memory_state memory_snapshot(void);
// Empty when every allocation made since the snapshot was freed; otherwise a
// description of what is left (kind, cache, size, caller, sequence number).
std::string memory_leaks_since(const struct memory_state &before);

// Fault injection. Every allocation of any kind counts. Thread-safe.
// The kernel case an injected failure stands for: a small allocation that may
// reclaim fails there only under fault injection (failslab, fail_page_alloc,
// as the debug kernel's fault scenario runs them) and one that may not
// (GFP_NOWAIT, GFP_ATOMIC) under memory pressure; an allocation from a bio
// set that may reclaim never fails, it waits for the pool, so a failure
// injected there (stricter than the kernel) stands for a pool that never
// refills, and the request must still end.
void memory_fail_nth(long n);             // the nth allocation from now fails (1 = next)
void memory_fail_kind(const char *kind);  // every allocation of the kind fails
void memory_fail_cache(const char *name); // every object allocation of that cache fails
// A test's own choice: while set, every allocation attempt asks the hook, with
// the address the allocator was called from, whether it fails. The hook runs
// in the allocating context (interrupt context too) and must not allocate
// through the model. nullptr removes it.
typedef bool (*memory_fail_hook_t)(const void *caller);
void memory_fail_set_hook(memory_fail_hook_t hook);
// While set, every object allocation from a cache of that name first calls
// the hook, in the allocating context (a test parks the allocator there).
// nullptr removes it.
typedef void (*memory_object_hook_t)(void);
void memory_set_object_hook(const char *name, memory_object_hook_t hook);
void memory_fail_clear(void);        // removes every injection, zeroes the count below
long memory_injected_failures(void); // failures injected since the last clear
void memory_reset_injected_failures(void);

// Page address faults: page_address() answers NULL for the page, or for every page.
void page_address_fail_for(struct page *page, bool fail);
void page_address_fail_all(bool fail);

// A cache's creation parameters, looked up by name (the newest live cache of
// that name). False when no live cache has the name.
struct memory_cache_info {
    unsigned int size;  // object size as requested
    unsigned int align; // effective alignment of objects
    unsigned int flags; // slab_flags_t as given
    long live;          // live objects
};
bool memory_cache_lookup(const char *name, struct memory_cache_info *info);
