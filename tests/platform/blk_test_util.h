// SPDX-License-Identifier: GPL-2.0
// Helpers for the block layer tests: synchronous transfers through bios, and
// a bio-based test disk whose submit routine a test supplies.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/bio.h"
#include "platform/blkdev.h"
#include "platform/mm.h"
#include "platform/model/blkdev.h"
#include "platform/model/bugs.h"

// Page-aligned memory, as O_DIRECT transfers need it.
template <class T> struct page_aligned_allocator {
    using value_type = T;
    page_aligned_allocator() = default;
    template <class U> page_aligned_allocator(const page_aligned_allocator<U> &) {}
    T *allocate(size_t n) {
        void *p = nullptr;
        if (posix_memalign(&p, PAGE_SIZE, n > 0 ? n * sizeof(T) : 1))
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { free(p); }
    bool operator==(const page_aligned_allocator &) const { return true; }
};
typedef std::vector<char, page_aligned_allocator<char>> dio_buffer;

// Counts the model's bug reports instead of failing the test, while it lives;
// pair each provoked report with the fixture's expect_bugs().
class blk_bug_counter {
  public:
    blk_bug_counter() : saved_(platform_set_bug_hook(count_bug)) { reports() = 0; }
    ~blk_bug_counter() { platform_set_bug_hook(saved_); }
    int count() const { return reports(); }

  private:
    static std::atomic<int> &reports() {
        static std::atomic<int> n{0};
        return n;
    }
    static void count_bug(const char *) { reports()++; }
    platform_bug_hook_t saved_;
};

// Reads or writes len bytes (a multiple of 512, at most 64 KiB) at sector of
// bdev with submit_bio_wait; the negative errno of the completion.
inline int blk_test_rw(struct block_device *bdev, enum req_op op, sector_t sector, void *buf,
                       size_t len) {
    const unsigned int n = (unsigned int)((len + PAGE_SIZE - 1) / PAGE_SIZE);
    struct bio *bio = bio_alloc(bdev, (unsigned short)n, op, GFP_NOIO);
    std::vector<struct page *> pages;
    for (size_t done = 0; done < len; done += PAGE_SIZE) {
        struct page *p = alloc_page(GFP_NOIO);
        size_t chunk = len - done < PAGE_SIZE ? len - done : PAGE_SIZE;
        if (op_is_write(op))
            memcpy(page_address(p), (char *)buf + done, chunk);
        bio_add_page(bio, p, (unsigned int)chunk, 0);
        pages.push_back(p);
    }
    bio->bi_iter.bi_sector = sector;
    int ret = submit_bio_wait(bio);
    for (size_t i = 0; i < pages.size(); i++) {
        size_t chunk = len - i * PAGE_SIZE < PAGE_SIZE ? len - i * PAGE_SIZE : PAGE_SIZE;
        if (!op_is_write(op))
            memcpy((char *)buf + i * PAGE_SIZE, page_address(pages[i]), chunk);
        __free_page(pages[i]);
    }
    bio_put(bio);
    return ret;
}

// A bio-based disk (major 240) whose submit routine calls `route`; by default
// it records each bio (sector, device) and completes it.
struct blk_test_disk {
    struct gendisk *disk = nullptr;
    struct block_device_operations fops = {};
    std::function<void(struct bio *)> route;
    std::mutex lock; // guards seen
    struct visit {
        struct bio *bio;
        sector_t sector;
        struct block_device *bdev;
        bool remapped;
    };
    std::vector<visit> seen;

    static void submit(struct bio *bio) {
        auto *t = (blk_test_disk *)bio->bi_bdev->bd_disk->private_data;
        {
            std::lock_guard<std::mutex> g(t->lock);
            t->seen.push_back(
                {bio, bio->bi_iter.bi_sector, bio->bi_bdev, bio_flagged(bio, BIO_REMAPPED)});
        }
        if (t->route)
            t->route(bio);
        else
            bio_endio(bio);
    }

    // sectors: capacity; parts: (start, length) of partitions 1, 2, ...
    explicit blk_test_disk(sector_t sectors, std::vector<std::pair<sector_t, sector_t>> parts = {},
                           bool bio_based = true, int first_minor = 0) {
        fops.submit_bio = bio_based ? submit : nullptr;
        disk = blk_alloc_disk(NUMA_NO_NODE);
        disk->major = 240;
        disk->first_minor = first_minor;
        disk->minors = 16;
        snprintf(disk->disk_name, DISK_NAME_LEN, "testdisk");
        disk->fops = &fops;
        disk->private_data = this;
        set_capacity(disk, sectors);
        int partno = 1;
        for (auto [start, len] : parts)
            blk_model_add_partition(disk, partno++, start, len);
    }
    int add() { return add_disk(disk); }
    struct block_device *part(int partno) {
        return blk_model_partition(disk, partno);
    }
    ~blk_test_disk() {
        del_gendisk(disk);
        put_disk(disk);
    }
};

// A bio on bdev of nr_sectors (data-less pages are not needed by the test
// disk: its routine does not touch the data) with end_io and private set.
// Tests make several inside one submit routine, so the allocation never waits
// for the pool (which the model would report as a deadlock).
inline struct bio *blk_test_bio(struct block_device *bdev, enum req_op op, sector_t sector,
                                unsigned int nr_sectors, bio_end_io_t *end_io = nullptr,
                                void *priv = nullptr) {
    struct bio *bio = bio_alloc(bdev, 0, op, GFP_NOWAIT);
    bio->bi_iter.bi_sector = sector;
    bio->bi_iter.bi_size = nr_sectors << SECTOR_SHIFT;
    bio->bi_end_io = end_io;
    bio->bi_private = priv;
    return bio;
}
