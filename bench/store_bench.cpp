// SPDX-License-Identifier: GPL-2.0
// A stream of 4 KiB block stores through the IO thread into a real file,
// side by side with plain pwrite of the same bytes in buffers of the IO
// thread's write_ub size, the files growing alike. Compare the ratio of a run.
//
// Both sides time the same work: the blocks are made before the clock runs
// and freed after it stops, on both sides. The IO thread counts its
// completions on a counter of its own and signals the main thread once per
// iteration, so the two threads share no cache line while the clock runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "support/test_session.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "driver/store/placement.h"
#include "driver/store/user_buffer.h"
#include "driver/maps/extent_map.h"
#include "platform/bio.h"
#include "platform/completion.h"
#include "platform/model/devnodes.h"
#include "platform/fdtable.h"
#include "platform/model/hostfile.h"
#include "platform/model/modules.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/semaphore.h"
#include "platform/slab.h"
#include "platform/spinlock.h"
#include "platform/wait.h"
#include "platform/syscalls.h"
#include "platform/uaccess.h"

extern struct module __this_module;

namespace {

constexpr u32 B = 4096;
constexpr s32 BUFFER_SIZE = 256 * 1024;
constexpr u32 WRITE_UB_SIZE = BUFFER_SIZE - B;
constexpr int BLOCKS_PER_ITERATION = 2048; // 8 MiB

// Written only by the thread that ends the bios while an iteration runs.
alignas(64) std::atomic<long> completed;
alignas(64) struct completion all_completed;

void bench_endio(struct bio *bio) {
    (void)bio;
    if (completed.fetch_add(1, std::memory_order_relaxed) + 1 == BLOCKS_PER_ITERATION)
        complete(&all_completed);
}

// Frees the blocks of one iteration: untimed on both sides.
void free_bios(std::vector<struct bio *> &bios) {
    for (struct bio *bio : bios) {
        __free_page(bio->bi_io_vec[0].bv_page);
        bio_put(bio);
    }
}

// One listed session served by a running IO thread.
struct served_session {
    struct cow_session *cs;
    struct task_struct *tool;
    std::string path;
};

served_session start_session() {
    served_session s;
    s.path = make_temp_file("vsk_store_bench");
    s.cs = make_test_session(B, 1, true, true);
    std::string path = s.path;
    s.tool = platform_start_process("vskbackup", nullptr, [path] {
        int fd = hostfile_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, nullptr);
        char *buffer = (char *)aligned_alloc(PAGE_SIZE, BUFFER_SIZE);
        struct io_thread_request req = {1, 1, fd, BUFFER_SIZE, (u64)(uintptr_t)buffer};
        int ctl = sys_open("/dev/vskctl", O_RDWR);
        sys_ioctl(ctl, IOCTL_RUN_IO_THREAD, (unsigned long)&req);
        sys_close(ctl);
        sys_close(fd);
        free(buffer);
    });
    wait_for_completion(&s.cs->io_threads->thread_started);
    return s;
}

void stop_session(served_session &s) {
    struct io_threads *iot = s.cs->io_threads;
    atomic_inc(&iot->stop_threads);
    wake_up(&iot->threads[0]->io_wait);
    while (get_users(s.cs))
        schedule();
    platform_join_task(s.tool);
    free_test_session(s.cs);
    unlink(s.path.c_str());
}

struct machine {
    machine() {
        mknod_chr("/dev/vskctl", MKDEV(COW_MAJOR, 0));
        load_module(&__this_module);
    }
    ~machine() {
        release_interception();
        unload_module(&__this_module);
        devnodes_clear();
    }
};

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

constexpr u32 CHUNK = 128 * 1024; // a slot: the store zeroes each new one before its first block

// One iteration's blocks through the IO thread, timed from the first queued
// to the last completed.
double time_stores(served_session &s, std::vector<struct bio *> &bios, u64 first_block) {
    u64 block = first_block;
    for (auto &bio : bios) {
        bio = bio_alloc(nullptr, 1, REQ_OP_WRITE, GFP_KERNEL);
        struct page *page = alloc_page(GFP_KERNEL);
        memset(page_address(page), (int)(block & 0xff), PAGE_SIZE);
        bio_add_page(bio, page, B, 0);
        bio->bi_iter.bi_sector = block++ * (B / 512);
        bio->bi_end_io = bench_endio;
    }
    completed = 0;
    init_completion(&all_completed);
    auto start = clock_type::now();
    for (struct bio *bio : bios)
        io_thread_queue_bio(s.cs->io_threads, bio);
    wait_for_completion(&all_completed);
    double spent = seconds_since(start);
    free_bios(bios);
    return spent;
}

// The same bytes from the same kind of pages gathered into buffers of
// write_ub's size and written with plain pwrite, the file growing as the
// store's does: each new chunk is zeroed first, in one call, as the store
// zeroes a new slot.
double time_pwrites(int fd, char *buffer, std::vector<char *> &pages, u64 first_block, bool grow) {
    u64 block = first_block;
    for (char *&page : pages) {
        page = (char *)aligned_alloc(PAGE_SIZE, B);
        memset(page, (int)(block++ & 0xff), B);
    }
    off_t pos = (off_t)(first_block * B);
    u32 fill = 0;
    auto start = clock_type::now();
    for (char *page : pages) {
        if (grow && (pos + fill) % CHUNK == 0)
            benchmark::DoNotOptimize(fallocate(fd, FALLOC_FL_ZERO_RANGE, pos + fill, CHUNK));
        memcpy(buffer + fill, page, B);
        fill += B;
        if (fill == WRITE_UB_SIZE) {
            benchmark::DoNotOptimize(pwrite(fd, buffer, fill, pos));
            pos += fill;
            fill = 0;
        }
    }
    if (fill)
        benchmark::DoNotOptimize(pwrite(fd, buffer, fill, pos));
    double spent = seconds_since(start);
    for (char *page : pages)
        free(page);
    return spent;
}

// 4 KiB block stores through the IO thread against plain pwrite of the same
// bytes into a file of the same file system, in turns (the first rotating),
// with the same file growth. The ratio is the run's own: pwrite's time over
// the store's.
void BM_store_vs_pwrite(benchmark::State &state) {
    machine m;
    served_session s = start_session();
    std::vector<struct bio *> bios(BLOCKS_PER_ITERATION);
    std::vector<char *> pages(BLOCKS_PER_ITERATION);
    std::string path = make_temp_file("vsk_pwrite_bench");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    char *buffer = (char *)aligned_alloc(PAGE_SIZE, WRITE_UB_SIZE);
    const bool rewrite = state.range(0) == 1;
    double store_s = 0, pwrite_s = 0;
    u64 next_block = 0, round = 0;

    for (auto _ : state) {
        // Rewrites: the same blocks again, into their slots and file range.
        u64 first = rewrite ? 0 : next_block;
        double st, pw;
        if (round++ % 2) {
            pw = time_pwrites(fd, buffer, pages, first, !rewrite || round == 1);
            st = time_stores(s, bios, first);
        } else {
            st = time_stores(s, bios, first);
            pw = time_pwrites(fd, buffer, pages, first, !rewrite || round == 1);
        }
        next_block += BLOCKS_PER_ITERATION;
        store_s += st;
        pwrite_s += pw;
        state.SetIterationTime(st + pw);
    }
    double bytes = (double)state.iterations() * BLOCKS_PER_ITERATION * B;
    state.counters["store_bytes_per_s"] = bytes / store_s;
    state.counters["pwrite_bytes_per_s"] = bytes / pwrite_s;
    state.counters["ratio"] = pwrite_s / store_s;
    close(fd);
    unlink(path.c_str());
    free(buffer);
    stop_session(s);
}
// Arg 0: every block new (a slot is placed and zeroed per chunk; the pwrite
// file zeroes its chunks alike); arg 1: the same blocks stored again.
BENCHMARK(BM_store_vs_pwrite)
    ->ArgName("rewrite")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// The platform's cost of one page copy into user memory and of one voluntary
// preemption point: the IO thread pays both for every block it stores.
void BM_platform_copy_to_user_page(benchmark::State &state) {
    char *user = (char *)aligned_alloc(PAGE_SIZE, B);
    char *kernel = (char *)aligned_alloc(PAGE_SIZE, B);
    memset(kernel, 1, B);
    for (auto _ : state)
        benchmark::DoNotOptimize(copy_to_user(user, kernel, B));
    free(user);
    free(kernel);
}
BENCHMARK(BM_platform_copy_to_user_page);

void BM_platform_cond_resched(benchmark::State &state) {
    for (auto _ : state)
        cond_resched();
}
BENCHMARK(BM_platform_cond_resched);

} // namespace

namespace {

// The placement and window path alone, on the calling thread: what one block
// store costs the IO thread without its queue and wake-ups. Arg 0: blocks in
// a row (32 to a slot, joined in the window); arg 1: one block a chunk, as
// random first writes of a large device come (each a new slot, zeroed, and a
// write of its own).
void BM_store_process_bvec(benchmark::State &state) {
    const u64 stride = state.range(0) ? VSK_CHUNK_SIZE / B : 1;
    machine m;
    std::string path = make_temp_file("vsk_bvec_bench");
    struct cow_session *cs = make_test_session(B, 1, false, false);
    struct extent_map *map = nullptr;
    init_extent_map(&map);
    struct file *file = hostfile_open_file(path.c_str(), O_RDWR, 0600, nullptr);
    char *buffer = (char *)aligned_alloc(PAGE_SIZE, BUFFER_SIZE);
    struct user_buffer read_ub = {buffer, B, 0, 0, 0};
    struct user_buffer write_ub = {buffer + B, WRITE_UB_SIZE, 0, 0, 0};
    struct page *page = alloc_page(GFP_KERNEL);
    memset(page_address(page), 7, PAGE_SIZE);
    struct bio_vec bv = {page, B, 0};
    u64 next_slot = 0, first = 0;

    for (auto _ : state) {
        // Spread blocks go to new chunks each iteration: every one places a slot.
        for (u64 i = 0; i < BLOCKS_PER_ITERATION; i++)
            processBVEC(cs, &next_slot, &read_ub, &write_ub, map, file, 1,
                        (first + i) * stride * (B / 512), &bv);
        if (stride > 1)
            first += BLOCKS_PER_ITERATION;
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)BLOCKS_PER_ITERATION * B);
    __free_page(page);
    fput(file);
    free(buffer);
    free_extent_map(map);
    free_test_session(cs);
    unlink(path.c_str());
}
BENCHMARK(BM_store_process_bvec)
    ->ArgName("spread")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

namespace {

// What each stored block costs in the model's bookkeeping: a bio and its page,
// allocated and freed again.
void BM_platform_bio_page_cycle(benchmark::State &state) {
    for (auto _ : state) {
        struct bio *bio = bio_alloc(nullptr, 1, REQ_OP_WRITE, GFP_KERNEL);
        struct page *page = alloc_page(GFP_KERNEL);
        bio_add_page(bio, page, B, 0);
        __free_page(page);
        bio_put(bio);
    }
}
BENCHMARK(BM_platform_bio_page_cycle);

} // namespace

namespace {

// The model's price of the IO thread's per-request locking and wake-up.
void BM_platform_lock_and_wake(benchmark::State &state) {
    static DEFINE_SPINLOCK(lock);
    static DECLARE_WAIT_QUEUE_HEAD(queue);
    unsigned long flags;
    for (auto _ : state) {
        spin_lock_irqsave(&lock, flags);
        wake_up_all(&queue);
        spin_unlock_irqrestore(&lock, flags);
    }
}
BENCHMARK(BM_platform_lock_and_wake);

} // namespace
