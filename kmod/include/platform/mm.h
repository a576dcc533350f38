/* SPDX-License-Identifier: GPL-2.0 */
// Pages: the kernel's struct page (its size matters: the driver steps from
// one page descriptor to the next), page_address and the page allocator.
#pragma once

#include "platform/gfp.h"
#include "platform/types.h"

struct alignas(KALIGN_page) page {
    KL_FIRST(page, flags)
    unsigned long flags;
    KL_GAP(page, flags, private_)
    // The kernel's page->private, free for the owner's use. C++ reserves the
    // name, so use page_private() / set_page_private().
    unsigned long private_;
    KL_TAIL(page, private_)
};
KL_RECORD(struct page, page);
KL_CHECK(struct page, page, flags);
KL_CHECK(struct page, page, private_);

static inline struct page *alloc_pages(gfp_t gfp, unsigned int order) {
    return kg_alloc_pages(gfp, order);
}
static inline struct page *alloc_page(gfp_t gfp) {
    return alloc_pages(gfp, 0);
}
static inline void __free_pages(struct page *page, unsigned int order) {
    kg_free_pages_page(page, order);
}
static inline void __free_page(struct page *page) {
    __free_pages(page, 0);
}
static inline void *page_address(const struct page *page) {
    return kg_page_address(page);
}
static inline struct page *virt_to_page(const void *addr) {
    return kg_virt_to_page(addr);
}
static inline unsigned long totalram_pages(void) {
    return kg_totalram_pages();
}
static inline unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
    return kg_get_free_pages(gfp, order);
}
static inline unsigned long __get_free_page(gfp_t gfp) {
    return __get_free_pages(gfp, 0);
}
static inline unsigned long get_zeroed_page(gfp_t gfp) {
    return kg_get_zeroed_page(gfp);
}
static inline void free_pages(unsigned long addr, unsigned int order) {
    kg_free_pages_addr(addr, order);
}
static inline void free_page(unsigned long addr) {
    free_pages(addr, 0);
}

struct address_space;
// The page cache the page (its folio) belongs to: NULL for a page of no
// cache. Does not sleep.
static inline struct address_space *page_mapping(struct page *page) {
    return kg_page_mapping(page);
}

#define page_private(page) ((page)->private_)
#define set_page_private(page, v) ((page)->private_ = (v))

#define offset_in_page(p) ((unsigned long)(p) & (PAGE_SIZE - 1))
