// SPDX-License-Identifier: GPL-2.0
// 4 KiB reads of a snapshot device, sequential and random, of blocks that
// were never overwritten (sent on to the live partition) and of blocks saved
// in the backing store (served by the IO thread), side by side with the same
// reads of a disk like the live one that no session intercepts, and of the
// intercepted live partition. The three kinds of reads take turns within each
// iteration, so that a change of the machine's speed meets them all; the
// ratios of one run are its own reads' ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/job_process.h"
#include "support/test_session.h"

#include "driver/common/globals.h"
#include "driver/control/kernel_functions.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "platform/model/modules.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"
#include "tools/copy.h"
#include "tools/progress.h"
#include "tools/syscalls.h"

extern struct module __this_module;

namespace {

constexpr u32 B = 4096;
constexpr sector_t P1_START = 2048;
constexpr u64 P1_BLOCKS = 8192; // 32 MiB
constexpr u64 HALF = P1_BLOCKS / 2;
constexpr int READS_PER_ITERATION = 2048;
constexpr size_t FILL_CHUNK = 64 * 1024;
const char *const snap_node = "/dev/vskbench";
const char *const live_node = "/dev/livebench";
const char *const plain_node = "/dev/plainbench";

enum source { PLAIN_DISK = 0, SNAPSHOT_UNTOUCHED = 1, SNAPSHOT_SAVED = 2, LIVE_PARTITION = 3 };
constexpr int SOURCES = 4;

// A loaded module and a started session of a filled partition whose second
// half is saved in the backing store; the first half was never overwritten.
struct snap_scene {
    struct memdisk *md = nullptr;
    struct memdisk *plain = nullptr; // the same disk, filled alike, with no session
    struct cow_session *cs = nullptr;
    struct test_io_thread io;
    JobProcess tool;
    int id = 0;
    bool ok = false;

    // save: the second half saved in the backing store; else nothing is.
    explicit snap_scene(bool save = true) {
        mknod_chr("/dev/vskctl", MKDEV(COW_MAJOR, 0));
        load_module(&__this_module);
        default_request_fn = blk_mq_submit_bio; // as the tool hands it in
        memdisk_options o;
        o.name = "snapbench";
        o.size_bytes = (P1_START * 512) + P1_BLOCKS * B + (1 << 20);
        o.partitions = {{P1_START, P1_BLOCKS * (B / 512)}};
        md = memdisk_create(o);
        o.name = "plainbench";
        plain = memdisk_create(o);
        std::vector<char> chunk(FILL_CHUNK, 0x5a);
        for (u64 off = 0; off < P1_BLOCKS * B; off += FILL_CHUNK) {
            memdisk_write(md, P1_START * 512 + off, chunk.data(), chunk.size());
            memdisk_write(plain, P1_START * 512 + off, chunk.data(), chunk.size());
        }
        mknod_blk(live_node, memdisk_devt(md, 1));
        mknod_blk(plain_node, memdisk_devt(plain, 1));

        tool.start("vskbackup", nullptr);
        live_session_options opts;
        opts.session_id = 0;
        cs = make_live_session(memdisk_devt(md, 1), opts);
        if (!cs)
            return;
        tool.run([this] { id = blkdev_clone(cs->dev, cs); });
        if (id <= 0)
            return;
        cs->session_id = id;
        mknod_blk(snap_node, MKDEV(CLONE_MAJOR, (u32)id));
        start_test_io_thread(&io, cs, nullptr);
        ok = !save || save_second_half();
    }

    // Rewriting the live partition's second half copies its old blocks into
    // the backing store, from where the snapshot's reads of them come.
    bool save_second_half() {
        std::string chunk(FILL_CHUNK, 0x6b);
        struct block_device *part = memdisk_bdev(md, 1);
        for (u64 off = HALF * B; off < P1_BLOCKS * B; off += FILL_CHUNK)
            if (test_write_sync(part, off / 512, chunk))
                return false;
        return true;
    }

    ~snap_scene() {
        if (id > 0) {
            blkdev_shutdown(id);
            blkdev_unclone(id);
        }
        if (cs)
            free_live_session(cs);
        join_test_io_thread(&io);
        tool.stop();
        memdisk_destroy(md);
        memdisk_destroy(plain);
        release_interception();
        unload_module(&__this_module);
        devnodes_clear();
    }
};

// READS_PER_ITERATION reads of one half of the node; the number that failed.
// Direct: each a 4 KiB request of its own; buffered: through the node's page
// cache, whose readahead makes most of them 128 KiB requests.
int read_half(const char *node, u64 first_block, bool random, u64 seed, bool direct) {
    int fd = sys_open(node, direct ? O_RDONLY | O_DIRECT : O_RDONLY);
    if (fd < 0)
        return READS_PER_ITERATION;
    // Aligned to the block, as O_DIRECT wants it.
    std::unique_ptr<char, decltype(&std::free)> aligned((char *)std::aligned_alloc(B, B),
                                                        &std::free);
    char *buf = aligned.get();
    u64 x = seed * 0x9e3779b97f4a7c15ULL + 1;
    int failed = 0;
    for (int i = 0; i < READS_PER_ITERATION; i++) {
        u64 block = (u64)i % HALF;
        if (random) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            block = x % HALF;
        }
        failed += sys_pread(fd, buf, B, (long long)((first_block + block) * B)) != (long)B;
    }
    sys_close(fd);
    return failed;
}

const char *source_node(source src) {
    switch (src) {
    case PLAIN_DISK:
        return plain_node;
    case LIVE_PARTITION:
        return live_node;
    default:
        return snap_node;
    }
}

void BM_snapdev_read_4k(benchmark::State &state) {
    const bool random = state.range(0) != 0;
    const bool direct = state.range(1) != 0;
    snap_scene scene;
    if (!scene.ok) {
        state.SkipWithError("scene set-up failed");
        return;
    }
    std::atomic<int> failed{0};
    double seconds[SOURCES] = {};
    u64 round = 0;
    for (auto _ : state) {
        u64 seed = ++round;
        double spent = 0;
        // Each source in turn, the first one rotating, all with the same blocks.
        for (int k = 0; k < SOURCES; k++) {
            source src = (source)((k + round) % SOURCES);
            const char *node = source_node(src);
            const u64 first = src == SNAPSHOT_SAVED ? HALF : 0;
            auto start = std::chrono::steady_clock::now();
            platform_run_process("reader", scene.tool.task(),
                                 [&failed, node, first, random, seed, direct] {
                                     failed += read_half(node, first, random, seed, direct);
                                 });
            double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            seconds[src] += s;
            spent += s;
        }
        state.SetIterationTime(spent);
    }
    if (failed.load())
        state.SkipWithError("reads failed");
    double reads = (double)state.iterations() * READS_PER_ITERATION;
    state.counters["plain_IOPS"] = reads / seconds[PLAIN_DISK];
    state.counters["untouched_IOPS"] = reads / seconds[SNAPSHOT_UNTOUCHED];
    state.counters["saved_IOPS"] = reads / seconds[SNAPSHOT_SAVED];
    state.counters["live_IOPS"] = reads / seconds[LIVE_PARTITION];
    state.counters["untouched_ratio"] = seconds[PLAIN_DISK] / seconds[SNAPSHOT_UNTOUCHED];
    state.counters["saved_ratio"] = seconds[PLAIN_DISK] / seconds[SNAPSHOT_SAVED];
    state.counters["live_ratio"] = seconds[PLAIN_DISK] / seconds[LIVE_PARTITION];
}

// The copy `vsk backup` makes of a whole snapshot device into a host file,
// against the same copy of a plain disk filled alike that no session
// intercepts. The two take turns, the first rotating. Counters: the byte
// rates and copy_ratio.
void BM_backup_copy(benchmark::State &state) {
    snap_scene scene(state.range(0) != 0);
    std::string out = make_temp_file("vsk_backup_copy");
    if (!scene.ok || out.empty()) {
        state.SkipWithError("scene set-up failed");
        return;
    }
    std::atomic<int> failed{0};
    double copy_s = 0, read_s = 0;
    u64 round = 0;
    for (auto _ : state) {
        double spent = 0;
        for (int k = 0; k < 2; k++) {
            bool copy = (k + round) % 2 == 0;
            auto start = std::chrono::steady_clock::now();
            platform_run_process("reader", scene.tool.task(), [&failed, &out, copy] {
                vsk::progress quiet(false, std::cerr);
                try {
                    vsk::copy_device(vsk::model_calls(), copy ? snap_node : plain_node,
                                     P1_BLOCKS * B, out, quiet);
                } catch (const std::exception &) {
                    failed++;
                }
            });
            double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (copy ? copy_s : read_s) += s;
            spent += s;
        }
        round++;
        state.SetIterationTime(spent);
    }
    unlink(out.c_str());
    if (failed.load())
        state.SkipWithError("reads failed");
    double bytes = (double)state.iterations() * (double)(P1_BLOCKS * B);
    state.counters["copy_bytes_per_s"] = bytes / copy_s;
    state.counters["read_bytes_per_s"] = bytes / read_s;
    state.counters["copy_ratio"] = read_s / copy_s;
}

} // namespace

// Args: random (0 sequential, 1 random), direct (1 O_DIRECT, 0 buffered).
// Each iteration reads READS_PER_ITERATION blocks from each source: the plain
// disk, never-overwritten blocks of the snapshot, blocks saved in the backing
// store, the intercepted live partition.
BENCHMARK(BM_snapdev_read_4k)
    ->ArgNames({"random", "direct"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Arg: 1 with the second half of the device saved in the backing store (served
// by the IO thread), 0 with every block never overwritten. Each iteration
// copies the snapshot device once and reads the plain disk once.
BENCHMARK(BM_backup_copy)
    ->ArgName("saved_half")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(16)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
