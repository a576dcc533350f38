// Page allocator: each allocation is one page-aligned host block with an array
// of page descriptors, one per page, so virt_to_page works for every page.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/mm.h"
#include "platform/model/bugs.h"
#include "platform/model/memory.h"
#include "memory_internal.h"

namespace {

// Maps each page's address to its descriptor; guards nothing else.
std::mutex pages_lock;
// Keys are page-aligned addresses; a block of order 2 has four entries, one for each of its
// descriptors.
std::map<uintptr_t, struct page *> page_of_address;
// Makes page_address return NULL for every page while set; page_address_fail_for does the same for
// a single page.
std::atomic<bool> fail_all_addresses{false};

void map_pages(struct page *pages, unsigned int order, bool add) {
    std::lock_guard<std::mutex> guard(pages_lock);
    for (unsigned long i = 0; i < (1UL << order); i++) {
        uintptr_t addr = (uintptr_t)pages[i].virtual_address;
        if (add)
            page_of_address[addr] = &pages[i];
        else
            page_of_address.erase(addr);
    }
}

} // namespace

// Returns the first descriptor of an array of 1 << order, which stands for the whole block. Order
// 3 gives eight descriptors over eight adjacent pages.
struct page *alloc_pages(gfp_t gfp, unsigned int order) {
    if (!memory_alloc_begin(alloc_kind::page, nullptr, gfp, __builtin_return_address(0)))
        return nullptr;
    size_t bytes = PAGE_SIZE << order;
    void *memory = nullptr;
    if (order > 10 || posix_memalign(&memory, PAGE_SIZE, bytes) != 0)
        return nullptr;
    memset(memory, (gfp & __GFP_ZERO) ? 0 : MEMORY_POISON_BYTE, bytes);
    auto *pages = new struct page[1UL << order]();
    for (unsigned long i = 0; i < (1UL << order); i++)
        pages[i].virtual_address = (char *)memory + i * PAGE_SIZE;
    // Only the first descriptor carries the order; the others stay at the 0 they were initialised
    // with. __free_pages compares against it, so it needs the first descriptor.
    pages[0].order = order;
    map_pages(pages, order, true);
    // The tracker knows the block by its descriptor array, not by the memory address, so
    // __free_pages must look it up with the same pointer.
    memory_alloc_record(pages, alloc_kind::page, nullptr, bytes, __builtin_return_address(0));
    return pages;
}

void __free_pages(struct page *page, unsigned int order) {
    if (!page)
        return;
    // A wrong order is reported and the block stays allocated, with its mappings intact.
    if (page->order != order) {
        platform_report_bug("__free_pages: page %p allocated with order %u, freed with order %u",
                            (void *)page, page->order, order);
        return;
    }
    if (!memory_free_record(page, alloc_kind::page, nullptr))
        return;
    // Unmapped before the memory goes back to the host. Otherwise a new allocation at the same
    // address could enter its descriptors first and have them erased here.
    map_pages(page, order, false);
    free(page->virtual_address);
    delete[] page;
}

// The NULL results are switched on by the two functions at the end. __get_free_pages reads
// virtual_address directly and is not affected by them.
void *page_address(const struct page *page) {
    if (__atomic_load_n(&page->no_address, __ATOMIC_RELAXED) || fail_all_addresses.load())
        return nullptr;
    return page->virtual_address;
}

struct page *virt_to_page(const void *addr) {
    std::lock_guard<std::mutex> guard(pages_lock);
    // Rounds down to the start of the page, so an address anywhere inside a page finds its
    // descriptor.
    auto it = page_of_address.find((uintptr_t)addr & ~(PAGE_SIZE - 1));
    if (it == page_of_address.end()) {
        platform_report_bug("virt_to_page: %p is not page allocator memory", addr);
        return nullptr;
    }
    return it->second;
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
    struct page *page = alloc_pages(gfp, order);
    return page ? (unsigned long)page->virtual_address : 0;
}

unsigned long get_zeroed_page(gfp_t gfp) {
    return __get_free_pages(gfp | __GFP_ZERO, 0);
}

void free_pages(unsigned long addr, unsigned int order) {
    if (addr == 0)
        return;
    // An unknown address is reported by virt_to_page, and the NULL it returns is ignored by
    // __free_pages.
    __free_pages(virt_to_page((const void *)addr), order);
}

void page_address_fail_for(struct page *page, bool fail) {
    __atomic_store_n(&page->no_address, fail, __ATOMIC_RELAXED);
}

void page_address_fail_all(bool fail) {
    fail_all_addresses.store(fail);
}
