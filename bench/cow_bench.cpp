// SPDX-License-Identifier: GPL-2.0
// 4 KiB random writes to a snapshotted partition side by side with the same
// writes to the other partition of the same memdisk, which no session covers:
// first writes, which copy each block's old contents to the IO thread before
// they go on, and rewrites of blocks already saved, by 1 to 8 writers. Each
// iteration runs one round of raw writes and one of writes under the session,
// in turn, so that both meet the same machine; a session round ends when the
// IO thread has taken every copy it made, since storing them is part of its
// cost. Counters: raw_writes_per_s, cow_writes_per_s and their ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/test_session.h"

#include "driver/common/commands.h"
#include "driver/common/globals.h"
#include "driver/intercept/change_records.h"
#include "driver/control/kernel_functions.h"
#include "driver/session/session.h"
#include "driver/store/io_thread.h"
#include "platform/blkdev.h"
#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "platform/model/modules.h"
#include "platform/model/tasks.h"
#include "platform/sched.h"
#include "platform/syscalls.h"

extern struct module __this_module;

namespace {

constexpr u32 B = 4096;
constexpr u64 SPB = B / 512;
constexpr sector_t PART_SECTORS = 1024ULL << 11; // 1 GiB
constexpr int FIRST_WRITES_PER_WRITER = 256;     // per round and side: fresh blocks run out
constexpr int REWRITES_PER_WRITER = 1024;        // per round and side
constexpr int ROUNDS = 32;                       // first writes: 256 MiB a side with 8 writers
constexpr u64 REWRITE_POOL = 8192;               // blocks written (and saved) before a rewrite run

enum kind { FIRST_WRITES, REWRITES };

using clock_type = std::chrono::steady_clock;

// Writer tasks that run one round of writes to the device of the round each
// time the generation moves.
struct writer_pool {
    std::vector<struct task_struct *> tasks;
    std::atomic<long> generation{0};
    std::atomic<int> finished{0};
    std::atomic<bool> quit{false};
    std::atomic<struct block_device *> target{nullptr};
    int writes_per_writer = 0; // per round
    // block(w, i): writer w's i-th block of the current round.
    std::function<u64(int, int)> block;

    void start(int n) {
        for (int w = 0; w < n; w++)
            tasks.push_back(platform_start_process("writer", nullptr, [this, w] {
                std::string data(B, (char)('a' + w));
                long seen = 0;
                for (;;) {
                    while (generation.load() == seen && !quit.load())
                        yield();
                    if (quit.load())
                        return;
                    seen = generation.load();
                    struct block_device *bdev = target.load();
                    for (int i = 0; i < writes_per_writer; i++)
                        test_write_sync(bdev, block(w, i) * SPB, data);
                    finished.fetch_add(1);
                }
            }));
    }
    void round(struct block_device *bdev) {
        target = bdev;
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
        release_interception();
        unload_module(&__this_module);
        memdisk_destroy(md);
        devnodes_clear();
    }
};

// Until the IO thread has taken every copy queued for it.
void drain_io_thread(struct cow_session *cs) {
    while (atomic_read(&cs->io_threads->threads[0]->bio_list_count) > 0)
        yield();
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The change-tracking agent as users run it: a retrieval of a batch of 4096
// records waiting at all times, until stop() unblocks it.
struct tracking_agent {
    struct task_struct *task = nullptr;
    std::atomic<bool> quit{false};
    std::atomic<long> fetched{0};

    void start() {
        task = platform_start_process("tkr-agent", nullptr, [this] {
            std::vector<cru_entry_v2> entries(4096);
            struct crr req = {};
            int fd = sys_open("/dev/vskctl", O_RDWR);
            while (!quit.load()) {
                req.count = (s32)entries.size();
                req.entries = (u64)(uintptr_t)entries.data();
                long got = sys_ioctl(fd, IOCTL_GET_CHANGED_RECORDS_V2, (unsigned long)&req);
                fetched += got > 0 ? got : 0;
            }
            sys_close(fd);
        });
    }
    void stop() {
        if (!task)
            return;
        quit = true;
        // A latch: a retrieval that waits, or the next one, returns at once.
        handle_ioctlUnblockChangeRecords(0);
        platform_join_task(task);
    }
};

void BM_cow_writes(benchmark::State &state) {
    const kind k = (kind)state.range(0);
    const int writers = (int)state.range(1);
    const bool tracked = state.range(2) != 0;
    machine mc;
    struct block_device *cow_bdev = memdisk_bdev(mc.md, 1);
    struct block_device *raw_bdev = memdisk_bdev(mc.md, 2);
    live_session_options opts;
    opts.change_tracking = tracked;
    // Held open throughout: the last close of the control device discards
    // every record and fails the tracking.
    int ctl = sys_open("/dev/vskctl", O_RDWR);
    struct cow_session *cs = make_live_session(memdisk_devt(mc.md, 1), opts);
    test_io_thread iot;
    tracking_agent agent;
    if (!cs) {
        state.SkipWithError("no session");
        sys_close(ctl);
        return;
    }
    start_test_io_thread(&iot, cs, nullptr);
    if (tracked)
        agent.start();

    // First writes: every block once, in a shuffled order that the writers
    // share out, the same on both sides. Rewrites: random blocks of a pool
    // written on both sides (and so saved by the session) before.
    const int per_writer = k == FIRST_WRITES ? FIRST_WRITES_PER_WRITER : REWRITES_PER_WRITER;
    const u64 per_round = (u64)writers * per_writer;
    std::vector<u64> order(k == FIRST_WRITES ? ROUNDS * per_round : REWRITE_POOL);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    if (k == REWRITES) {
        for (u64 b : order) {
            test_write_sync(raw_bdev, b * SPB, std::string(B, 'p'));
            test_write_sync(cow_bdev, b * SPB, std::string(B, 'p'));
        }
        drain_io_thread(cs);
    }
    std::atomic<u64> round{0};
    std::vector<std::mt19937> rngs;
    for (int w = 0; w < writers; w++)
        rngs.emplace_back(7 + w);
    writer_pool pool;
    pool.block = [&](int w, int i) -> u64 {
        if (k == FIRST_WRITES)
            return order[(round.load() * writers + w) * per_writer + i];
        return order[rngs[w]() % order.size()];
    };
    pool.writes_per_writer = per_writer;
    pool.start(writers);

    double raw_s = 0, cow_s = 0;
    for (auto _ : state) {
        // Which side goes first alternates, so that neither always meets
        // what the other left behind.
        bool raw_first = round.load() % 2 == 0;
        double cow_round_s = 0;
        for (int side = 0; side < 2; side++) {
            bool raw = (side == 0) == raw_first;
            auto start = clock_type::now();
            pool.round(raw ? raw_bdev : cow_bdev);
            if (raw) {
                raw_s += seconds_since(start);
                continue;
            }
            drain_io_thread(cs);
            cow_round_s = seconds_since(start);
        }
        cow_s += cow_round_s;
        state.SetIterationTime(cow_round_s);
        round.fetch_add(1);
    }
    pool.stop();
    agent.stop();
    sys_close(ctl);
    double writes = (double)state.iterations() * (double)per_round;
    state.counters["raw_writes_per_s"] = writes / raw_s;
    state.counters["cow_writes_per_s"] = writes / cow_s;
    state.counters["ratio"] = raw_s / cow_s;
    state.SetItemsProcessed((int64_t)writes);
    free_live_session(cs);
    join_test_io_thread(&iot);
}

void write_args(benchmark::internal::Benchmark *b) {
    for (int tracked : {1, 0})
        for (int k : {FIRST_WRITES, REWRITES})
            for (int writers : {1, 2, 4, 8})
                b->Args({k, writers, tracked});
}

} // namespace

// Args: kind (0 first writes, 1 rewrites), writers, tracked (1: the session
// with change tracking and its agent waiting for batches, as users run it;
// 0 without). The reported time is that of one round under the session.
BENCHMARK(BM_cow_writes)
    ->ArgNames({"kind", "writers", "tracked"})
    ->Apply(write_args)
    ->Iterations(ROUNDS)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
