// 4 KiB random writes to a snapshotted partition against the same writes to
// the other, unintercepted partition of the same memdisk: first writes, which
// copy each block's old contents to the IO thread before they go on, and
// rewrites of blocks already saved, with 1 and 8 writers. Compare the
// items_per_second of the cow and raw cases with the same arguments.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/test_session.h"

#include "driver/control/globals.h"
#include "driver/control/kernel_functions.h"
#include "platform/blkdev.h"
#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "platform/model/modules.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"

extern struct module __this_module;

namespace {

constexpr u32 B = 4096;
constexpr u64 SPB = B / 512;
constexpr sector_t PART_SECTORS = 512ULL << 11; // 512 MiB
constexpr int WRITES_PER_WRITER = 256;          // per iteration
constexpr int FIRST_WRITE_ITERATIONS = 12;      // fresh blocks run out otherwise
constexpr u64 REWRITE_POOL = 4096;              // blocks saved before a rewrite run

enum mode { RAW_FIRST, COW_FIRST, RAW_REWRITE, COW_REWRITE };

// Writer tasks that run one round of writes each time the generation moves.
struct writer_pool {
    std::vector<struct task_struct *> tasks;
    std::atomic<long> generation{0};
    std::atomic<int> finished{0};
    std::atomic<bool> quit{false};

    // next(w, i) gives writer w's i-th block of the current round.
    template <typename F> void start(int n, struct block_device *bdev, F next) {
        for (int w = 0; w < n; w++)
            tasks.push_back(platform_start_process("writer", nullptr, [this, w, bdev, next] {
                std::string data(B, (char)('a' + w));
                long seen = 0;
                for (;;) {
                    while (generation.load() == seen && !quit.load())
                        yield();
                    if (quit.load())
                        return;
                    seen = generation.load();
                    for (int i = 0; i < WRITES_PER_WRITER; i++)
                        test_write_sync(bdev, next(w, i) * SPB, data);
                    finished.fetch_add(1);
                }
            }));
    }
    void round() {
        finished = 0;
        generation.fetch_add(1);
        while (finished.load() < (int)tasks.size())
            yield();
    }
    void stop() {
        quit = true;
        for (struct task_struct *t : tasks)
            platform_join_task(t);
    }
};

struct machine {
    struct memdisk *md = nullptr;
    machine() {
        mknod_chr("/dev/vskctl", MKDEV(COW_MAJOR, 0));
        load_module(&__this_module);
        default_request_fn = blk_mq_submit_bio;
        memdisk_options opts;
        opts.name = "sda";
        opts.size_bytes = (2048 + 2 * PART_SECTORS) * 512;
        opts.partitions = {{2048, PART_SECTORS}, {2048 + PART_SECTORS, PART_SECTORS}};
        md = memdisk_create(opts);
    }
    ~machine() {
        unload_module(&__this_module);
        memdisk_destroy(md);
        devnodes_clear();
    }
};

void BM_random_4k_writes(benchmark::State &state) {
    const mode m = (mode)state.range(0);
    const int writers = (int)state.range(1);
    const bool cow = m == COW_FIRST || m == COW_REWRITE;
    const bool first = m == RAW_FIRST || m == COW_FIRST;
    machine mc;
    struct block_device *bdev = memdisk_bdev(mc.md, cow ? 1 : 2);
    struct cow_session *cs = nullptr;
    test_io_thread iot;
    if (cow) {
        live_session_options opts;
        cs = make_live_session(memdisk_devt(mc.md, 1), opts);
        start_test_io_thread(&iot, cs, nullptr);
    }

    // First writes: every block once, in a shuffled order that the writers
    // share out. Rewrites: random blocks of a pool written (and saved) before.
    const u64 fresh = (u64)FIRST_WRITE_ITERATIONS * writers * WRITES_PER_WRITER;
    std::vector<u64> order(first ? fresh : REWRITE_POOL);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    if (!first)
        for (u64 b : order)
            test_write_sync(bdev, b * SPB, std::string(B, 'p'));
    std::atomic<long> round{0};
    writer_pool pool;
    pool.start(writers, bdev, [&, writers](int w, int i) -> u64 {
        if (first)
            return order[((u64)round.load() * writers + w) * WRITES_PER_WRITER + i];
        thread_local std::mt19937 rng(7 + w);
        return order[rng() % order.size()];
    });

    for (auto _ : state) {
        pool.round();
        round.fetch_add(1);
    }
    state.SetItemsProcessed(state.iterations() * writers * WRITES_PER_WRITER);
    state.SetBytesProcessed(state.iterations() * writers * WRITES_PER_WRITER * (int64_t)B);
    pool.stop();
    if (cs)
        free_live_session(cs);
    join_test_io_thread(&iot);
}

void write_args(benchmark::internal::Benchmark *b) {
    for (int m : {RAW_FIRST, COW_FIRST, RAW_REWRITE, COW_REWRITE})
        for (int writers : {1, 8})
            b->Args({m, writers});
}

} // namespace

// Args: mode (0 raw first writes, 1 cow first writes, 2 raw rewrites, 3 cow
// rewrites), writers.
BENCHMARK(BM_random_4k_writes)
    ->ArgNames({"mode", "writers"})
    ->Apply(write_args)
    ->Iterations(FIRST_WRITE_ITERATIONS)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
