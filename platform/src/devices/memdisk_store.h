// SPDX-License-Identifier: GPL-2.0
// The RAM store of a memdisk: a radix table of 4 KiB pages by page index,
// sized to the disk, with memory only for pages written (and for the table
// nodes above them). Lookups walk the table without locks; the bytes of one
// page are copied under a lock striped by page index, so that a read, a write
// and a discard of the same page never overlap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr unsigned int memdisk_node_bits = 9; // 512 entries: one 4 KiB node
constexpr unsigned int memdisk_lock_stripes = 256;

struct memdisk_store {
    unsigned int levels = 1;    // node levels below the root, the last one holding pages
    unsigned int root_bits = 0; // index bits resolved by the root
    std::atomic<void *> *root = nullptr;
    struct alignas(64) stripe {
        std::mutex lock; // guards the bytes and the presence of the pages it covers
    } stripes[memdisk_lock_stripes];
    std::atomic<size_t> count{0}; // pages allocated
};

// Sizes an empty table for nr_pages pages. False when out of host memory.
bool memdisk_store_init(struct memdisk_store *t, uint64_t nr_pages);
// Frees every page and node.
void memdisk_store_free(struct memdisk_store *t);
// Copies between buf and the pages at byte offset off; a write allocates the
// pages it touches, a read of an absent page gives zeros. False when out of
// host memory. Does not sleep.
bool memdisk_store_rw(struct memdisk_store *t, uint64_t off, uint8_t *buf, size_t len, bool write);
// Gives back page idx; reads of it give zeros again. Does not sleep.
void memdisk_store_drop(struct memdisk_store *t, uint64_t idx);
// Zeroes len bytes at off inside one page, if the page is there (an absent
// page reads as zeros already). Does not sleep.
void memdisk_store_zero_part(struct memdisk_store *t, uint64_t off, size_t len);
