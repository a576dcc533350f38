// SPDX-License-Identifier: GPL-2.0
// The memdisk's radix table of RAM pages.
#include <cstring>
#include <new>

#include "platform/mm.h"
#include "devices/memdisk_store.h"

namespace {

// Keeps a disk's contents in separately allocated pages, found through a tree of slot arrays whose
// depth is fixed at init. Reads, writes, drops and partial zeroing take the page's stripe lock,
// then walk from the root to its slot; only a write adds nodes or pages. Nodes go in by
// compare-and-swap because pages under different stripes can share one. Init must succeed before
// any other access, and free needs all other users gone, since it takes no lock.
constexpr size_t node_entries = size_t(1) << memdisk_node_bits;

std::atomic<void *> *new_slots(size_t n) {
    auto *slots = new (std::nothrow) std::atomic<void *>[n];
    if (!slots)
        return nullptr;
    for (size_t i = 0; i < n; i++)
        slots[i].store(nullptr, std::memory_order_relaxed);
    return slots;
}

// The slot of the node below *parent, made if absent (when create is set):
// the first of racing makers installs its node, the others free theirs.
std::atomic<void *> *child(std::atomic<void *> *parent, bool create) {
    void *node = parent->load(std::memory_order_acquire);
    if (node || !create)
        return (std::atomic<void *> *)node;
    std::atomic<void *> *fresh = new_slots(node_entries);
    if (!fresh)
        return nullptr;
    // A failed exchange loads the winner's node into node, which is what the last line returns.
    // The release half publishes the null slots filled in above to walkers that load with acquire.
    if (parent->compare_exchange_strong(node, fresh, std::memory_order_acq_rel))
        return fresh;
    delete[] fresh;
    return (std::atomic<void *> *)node;
}

// The slot that holds page idx's memory; nullptr when a node above it is
// absent (and create is not set) or cannot be made.
std::atomic<void *> *page_slot(struct memdisk_store *t, uint64_t idx, bool create) {
    // With levels 1, idx 1000 takes root slot 1 (1000 >> 9), then entry 488 of that node. idx must
    // lie within the size given to init, as the root index is not masked.
    unsigned int shift = t->levels * memdisk_node_bits;
    std::atomic<void *> *slot = &t->root[idx >> shift];
    for (unsigned int level = 0; level < t->levels; level++) {
        std::atomic<void *> *node = child(slot, create);
        if (!node)
            return nullptr;
        shift -= memdisk_node_bits;
        slot = &node[(idx >> shift) & (node_entries - 1)];
    }
    return slot;
}

void free_level(std::atomic<void *> *slots, size_t n, unsigned int levels_below) {
    for (size_t i = 0; i < n; i++) {
        void *p = slots[i].load(std::memory_order_relaxed);
        if (!p)
            continue;
        // At zero the slots hold pages rather than nodes, so the two kinds are deleted as
        // different types.
        if (levels_below)
            free_level((std::atomic<void *> *)p, node_entries, levels_below - 1);
        else
            delete[](uint8_t *) p;
    }
    delete[] slots;
}

std::mutex &stripe_of(struct memdisk_store *t, uint64_t idx) {
    return t->stripes[idx % memdisk_lock_stripes].lock;
}

// Copies n bytes at in_page of page idx, allocating the page for a write.
// Called with the page's stripe lock held.
bool page_rw_locked(struct memdisk_store *t, uint64_t idx, size_t in_page, uint8_t *buf, size_t n,
                    bool write) {
    std::atomic<void *> *slot = page_slot(t, idx, write);
    uint8_t *page = slot ? (uint8_t *)slot->load(std::memory_order_relaxed) : nullptr;
    // A read settles here because a null slot only means absence; for a write it means a node
    // allocation failed.
    if (!write) {
        if (page)
            memcpy(buf, page + in_page, n);
        else
            memset(buf, 0, n);
        return true;
    }
    if (!slot)
        return false;
    if (!page) {
        // Zeroed, so the bytes around a partial write still read as zeros.
        page = new (std::nothrow) uint8_t[PAGE_SIZE]();
        if (!page)
            return false;
        slot->store(page, std::memory_order_relaxed);
        t->count.fetch_add(1, std::memory_order_relaxed);
    }
    memcpy(page + in_page, buf, n);
    return true;
}

} // namespace

bool memdisk_store_init(struct memdisk_store *t, uint64_t nr_pages) {
    unsigned int bits = 1;
    // 262144 pages give 18 bits, so one level and a 9-bit root; one page more gives 19 bits, two
    // levels and a 1-bit root. The bound of 64 keeps the shift defined.
    while (bits < 64 && (nr_pages - 1) >> bits)
        bits++;
    t->levels = (bits - 1) / memdisk_node_bits;
    t->root_bits = bits - t->levels * memdisk_node_bits;
    t->root = new_slots(size_t(1) << t->root_bits);
    return t->root != nullptr;
}

void memdisk_store_free(struct memdisk_store *t) {
    if (t->root)
        free_level(t->root, size_t(1) << t->root_bits, t->levels);
    t->root = nullptr;
    t->count.store(0);
}

// Each page is locked on its own, so a longer transfer is not atomic, and a failed write keeps the
// pages already copied.
bool memdisk_store_rw(struct memdisk_store *t, uint64_t off, uint8_t *buf, size_t len, bool write) {
    while (len) {
        uint64_t idx = off / PAGE_SIZE;
        size_t in_page = off % PAGE_SIZE;
        size_t n = len < PAGE_SIZE - in_page ? len : PAGE_SIZE - in_page;
        {
            std::lock_guard<std::mutex> g(stripe_of(t, idx));
            if (!page_rw_locked(t, idx, in_page, buf, n, write))
                return false;
        }
        off += n;
        buf += n;
        len -= n;
    }
    return true;
}

void memdisk_store_drop(struct memdisk_store *t, uint64_t idx) {
    uint8_t *page;
    {
        std::lock_guard<std::mutex> g(stripe_of(t, idx));
        std::atomic<void *> *slot = page_slot(t, idx, false);
        // Once unlinked under the lock, the page is out of reach of others and can be deleted
        // after unlocking. Its nodes stay until the store is freed.
        page = slot ? (uint8_t *)slot->exchange(nullptr, std::memory_order_relaxed) : nullptr;
    }
    if (!page)
        return;
    t->count.fetch_sub(1, std::memory_order_relaxed);
    delete[] page;
}

// The range must not cross a page end: one stripe is locked and len is not clipped.
void memdisk_store_zero_part(struct memdisk_store *t, uint64_t off, size_t len) {
    uint64_t idx = off / PAGE_SIZE;
    std::lock_guard<std::mutex> g(stripe_of(t, idx));
    std::atomic<void *> *slot = page_slot(t, idx, false);
    uint8_t *page = slot ? (uint8_t *)slot->load(std::memory_order_relaxed) : nullptr;
    if (page)
        memset(page + off % PAGE_SIZE, 0, len);
}
