// SPDX-License-Identifier: GPL-2.0
// Memory: kmalloc and friends, object caches, pages, kernel strings and user
// memory copies.
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/pagemap.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "glue.h"

// Gives callers linkable functions for the kernel's allocation, page, string and user-copy
// interfaces, several of which are macros or inline. Nothing is stored here, so ownership rests
// with the caller, who must pair each result with the right release: kg_kfree for the kmalloc
// family and string copies, kg_kvfree for the kv family, kg_kmem_cache_free with the same cache
// for objects, and the page calls with the same order. Allocations report failure as NULL or 0.
void *kg_kmalloc(size_t size, unsigned int gfp) {
    return kmalloc(size, gfp);
}

void *kg_kzalloc(size_t size, unsigned int gfp) {
    return kzalloc(size, gfp);
}

// The product is checked: with a 64-bit size_t, n = 2^61 and size = 8 would wrap to 0, but the
// call gives NULL.
void *kg_kmalloc_array(size_t n, size_t size, unsigned int gfp) {
    return kmalloc_array(n, size, gfp);
}

void *kg_kcalloc(size_t n, size_t size, unsigned int gfp) {
    return kcalloc(n, size, gfp);
}

// On failure the old block stays allocated, so keep p until the result is known to be non-NULL.
void *kg_krealloc(const void *p, size_t new_size, unsigned int gfp) {
    return krealloc(p, new_size, gfp);
}

void kg_kfree(const void *p) {
    kfree(p);
}

size_t kg_ksize(const void *p) {
    return ksize(p);
}

void *kg_kvmalloc(size_t size, unsigned int gfp) {
    return kvmalloc(size, gfp);
}

void *kg_kvzalloc(size_t size, unsigned int gfp) {
    return kvzalloc(size, gfp);
}

void *kg_kvcalloc(size_t n, size_t size, unsigned int gfp) {
    return kvcalloc(n, size, gfp);
}

// Tells from the address whether the block came from kmalloc or vmalloc; kg_kfree cannot take the
// latter.
void kg_kvfree(const void *p) {
    kvfree(p);
}

struct kmem_cache *kg_kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                        unsigned int flags, void (*ctor)(void *)) {
    return kmem_cache_create(name, size, align, flags, ctor);
}

void *kg_kmem_cache_alloc(struct kmem_cache *cache, unsigned int gfp) {
    return kmem_cache_alloc(cache, gfp);
}

void *kg_kmem_cache_zalloc(struct kmem_cache *cache, unsigned int gfp) {
    return kmem_cache_zalloc(cache, gfp);
}

void kg_kmem_cache_free(struct kmem_cache *cache, void *obj) {
    kmem_cache_free(cache, obj);
}

void kg_kmem_cache_destroy(struct kmem_cache *cache) {
    kmem_cache_destroy(cache);
}

unsigned int kg_kmem_cache_size(struct kmem_cache *cache) {
    return kmem_cache_size(cache);
}

// Allocates 2^order contiguous pages: order 2 is 4 pages.
struct page *kg_alloc_pages(unsigned int gfp, unsigned int order) {
    return alloc_pages(gfp, order);
}

void kg_free_pages_page(struct page *page, unsigned int order) {
    __free_pages(page, order);
}

void *kg_page_address(const struct page *page) {
    return page_address(page);
}

struct address_space *kg_page_mapping(struct page *page) {
    // A tail page carries no usable mapping of its own, so the lookup goes through its folio.
    return folio_mapping(page_folio(page));
}

// Valid for direct-map addresses only, so not for a kg_kvmalloc block that came from vmalloc.
struct page *kg_virt_to_page(const void *addr) {
    return virt_to_page(addr);
}

unsigned long kg_get_free_pages(unsigned int gfp, unsigned int order) {
    return __get_free_pages(gfp, order);
}

unsigned long kg_totalram_pages(void) {
    return totalram_pages();
}

unsigned long kg_get_zeroed_page(unsigned int gfp) {
    return get_zeroed_page(gfp);
}

void kg_free_pages_addr(unsigned long addr, unsigned int order) {
    free_pages(addr, order);
}

// Truncation gives -E2BIG, still terminated: "abcdef" with size 4 stores "abc".
long kg_strscpy(char *dst, const char *src, size_t size) {
    return strscpy(dst, src, size);
}

char *kg_kstrdup(const char *s, unsigned int gfp) {
    return kstrdup(s, gfp);
}

char *kg_kstrndup(const char *s, size_t max, unsigned int gfp) {
    return kstrndup(s, max, gfp);
}

void *kg_kmemdup(const void *src, size_t len, unsigned int gfp) {
    return kmemdup(src, len, gfp);
}

unsigned long kg_task_size_max(void) {
    return TASK_SIZE_MAX;
}

// Checks only the address range; the copy itself can still fault.
int kg_access_ok(const void *addr, unsigned long size) {
    return access_ok((const void __user *)addr, size);
}

// Returns the bytes left uncopied, not an errno: 0 is success.
unsigned long kg_copy_to_user(void *to, const void *from, unsigned long n) {
    return copy_to_user((void __user *)to, from, n);
}

unsigned long kg_copy_from_user(void *to, const void *from, unsigned long n) {
    return copy_from_user(to, (const void __user *)from, n);
}

unsigned long kg_clear_user(void *to, unsigned long n) {
    return clear_user((void __user *)to, n);
}

// A result equal to count means no terminator was stored; a fault gives -EFAULT.
long kg_strncpy_from_user(char *dst, const char *src, long count) {
    return strncpy_from_user(dst, (const char __user *)src, count);
}
