// SPDX-License-Identifier: GPL-2.0
// Page allocator: each allocation is one host block with an array of page
// descriptors, one per page, so virt_to_page works for every page. The block
// is aligned to its own size, so virt_to_page finds the allocation holding an
// address by looking up each candidate start in the accounting table, with no
// map of its own. The data has a host allocation to itself so that the
// sanitizers see overruns past its end.
#include <malloc.h>

#include <atomic>
#include <cstdlib>

#include "platform/mm.h"
#include "platform/model/bugs.h"
#include "platform/model/memory.h"
#include "mm/memory_internal.h"

namespace {

constexpr unsigned int max_order = 10;
std::atomic<bool> fail_all_addresses{false};

// Block copies free a page and allocate the next one at once. Left to itself
// the C library hands the freed top of the heap back to the host and faults
// it in again for the next page, which costs more than the page itself; so
// the heap keeps what it has (up to the trim threshold), and only large
// blocks are mapped on their own. The sanitizers' allocators ignore this.
[[gnu::constructor]] void keep_freed_pages_in_the_heap() {
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 8 << 20);
}

} // namespace

struct page *alloc_pages(gfp_t gfp, unsigned int order) {
    uint64_t seq = memory_alloc_begin(alloc_kind::page, nullptr, gfp, __builtin_return_address(0));
    if (!seq)
        return nullptr;
    size_t bytes = PAGE_SIZE << order;
    void *memory = nullptr;
    if (order > max_order || posix_memalign(&memory, bytes, bytes) != 0)
        return nullptr;
    memset(memory, (gfp & __GFP_ZERO) ? 0 : MEMORY_POISON_BYTE, bytes);
    auto *pages = new struct page[1UL << order]();
    for (unsigned long i = 0; i < (1UL << order); i++)
        pages[i].virtual_address = (char *)memory + i * PAGE_SIZE;
    pages[0].order = order;
    // Keyed by the memory, which virt_to_page can compute, not by the descriptor.
    memory_alloc_record(memory, seq, alloc_kind::page, nullptr, bytes, __builtin_return_address(0),
                        pages);
    return pages;
}

void __free_pages(struct page *page, unsigned int order) {
    if (!page)
        return;
    if (page->order != order) {
        platform_report_bug("__free_pages: page %p allocated with order %u, freed with order %u",
                            (void *)page, page->order, order);
        return;
    }
    void *memory = page->virtual_address;
    if (!memory_free_record(memory, alloc_kind::page, nullptr, page))
        return;
    free(memory);
    delete[] page;
}

void *page_address(const struct page *page) {
    if (__atomic_load_n(&page->no_address, __ATOMIC_RELAXED) || fail_all_addresses.load())
        return nullptr;
    return page->virtual_address;
}

struct page *virt_to_page(const void *addr) {
    uintptr_t page_start = (uintptr_t)addr & ~(PAGE_SIZE - 1);
    for (unsigned int order = 0; order <= max_order; order++) {
        uintptr_t start = page_start & ~((PAGE_SIZE << order) - 1);
        size_t bytes;
        const void *pages;
        if (memory_is_live((const void *)start, alloc_kind::page, &bytes, &pages) &&
            page_start - start < bytes)
            return (struct page *)pages + (page_start - start) / PAGE_SIZE;
    }
    platform_report_bug("virt_to_page: %p is not page allocator memory", addr);
    return nullptr;
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
    struct page *page = alloc_pages(gfp, order);
    return page ? (unsigned long)page->virtual_address : 0;
}

unsigned long totalram_pages(void) {
    return (1UL << 30) / PAGE_SIZE; // the model's machine has 1 GiB
}

unsigned long get_zeroed_page(gfp_t gfp) {
    return __get_free_pages(gfp | __GFP_ZERO, 0);
}

void free_pages(unsigned long addr, unsigned int order) {
    if (addr == 0)
        return;
    __free_pages(virt_to_page((const void *)addr), order);
}

void page_address_fail_for(struct page *page, bool fail) {
    __atomic_store_n(&page->no_address, fail, __ATOMIC_RELAXED);
}

void page_address_fail_all(bool fail) {
    fail_all_addresses.store(fail);
}
