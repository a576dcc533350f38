/* SPDX-License-Identifier: GPL-2.0 */
// Pages: alloc_page and friends, page_address, page->private.
//
// A page is a page-aligned block of PAGE_SIZE << order bytes with a struct
// page descriptor. Page allocations are counted as kind "page".
#pragma once

#include "platform/types.h"
#include "platform/gfp.h"

struct page {
    unsigned long flags;
    // The kernel's page->private, free for the owner's use; 0 when allocated.
    // C++ reserves the name, so use page_private() / set_page_private().
    unsigned long private_;
    struct address_space *mapping; // the page cache holding the page, or nullptr
    unsigned long index;           // its offset in that cache, in pages
    unsigned int order;            // model: order of the allocation this page heads
    void *virtual_address;         // model: the page's memory
    bool no_address;               // model: page_address() answers NULL (fault injection)
};

struct page *alloc_pages(gfp_t gfp, unsigned int order);
static inline struct page *alloc_page(gfp_t gfp) {
    return alloc_pages(gfp, 0);
}
void __free_pages(struct page *page, unsigned int order);
static inline void __free_page(struct page *page) {
    __free_pages(page, 0);
}

// The page's kernel address, or NULL when it has none (only by fault injection).
void *page_address(const struct page *page);
// The page descriptor of memory returned by page_address / __get_free_pages.
struct page *virt_to_page(const void *addr);

// The machine's usable memory, in pages.
unsigned long totalram_pages(void);

unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
static inline unsigned long __get_free_page(gfp_t gfp) {
    return __get_free_pages(gfp, 0);
}
unsigned long get_zeroed_page(gfp_t gfp);
void free_pages(unsigned long addr, unsigned int order);
static inline void free_page(unsigned long addr) {
    free_pages(addr, 0);
}

struct address_space;
// The page cache the page belongs to: nullptr for a page of no cache. Does not sleep.
static inline struct address_space *page_mapping(struct page *page) {
    return page->mapping;
}

#define page_private(page) ((page)->private_)
#define set_page_private(page, v) ((page)->private_ = (v))

#define offset_in_page(p) ((unsigned long)(p) & (PAGE_SIZE - 1))
