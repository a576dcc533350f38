// 4 KiB reads of a snapshot device, sequential and random, of blocks that
// were never overwritten (sent on to the live partition) and of blocks saved
// in the backing store (served by the IO thread), side by side with the same
// reads of the live partition itself. Compare the IOPS figures of one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/job_process.h"
#include "support/test_session.h"

#include "driver/control/globals.h"
#include "driver/control/kernel_functions.h"
#include "driver/session/session.h"
#include "driver/snapdev/clone.h"
#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "platform/model/modules.h"
#include "platform/model/tasks.h"
#include "platform/syscalls.h"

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

enum source { LIVE_PARTITION = 0, SNAPSHOT_UNTOUCHED = 1, SNAPSHOT_SAVED = 2 };

// A loaded module and a started session of a filled partition whose second
// half is saved in the backing store; the first half was never overwritten.
struct snap_scene {
    struct memdisk *md = nullptr;
    struct cow_session *cs = nullptr;
    struct test_io_thread io;
    JobProcess tool;
    int id = 0;
    bool ok = false;

    snap_scene() {
        mknod_chr("/dev/vskctl", MKDEV(COW_MAJOR, 0));
        load_module(&__this_module);
        default_request_fn = blk_mq_submit_bio; // as the tool hands it in
        memdisk_options o;
        o.name = "snapbench";
        o.size_bytes = (P1_START * 512) + P1_BLOCKS * B + (1 << 20);
        o.partitions = {{P1_START, P1_BLOCKS * (B / 512)}};
        md = memdisk_create(o);
        std::vector<char> chunk(FILL_CHUNK, 0x5a);
        for (u64 off = 0; off < P1_BLOCKS * B; off += FILL_CHUNK)
            memdisk_write(md, P1_START * 512 + off, chunk.data(), chunk.size());
        mknod_blk(live_node, memdisk_devt(md, 1));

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
        ok = save_second_half();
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
        release_interception();
        unload_module(&__this_module);
        devnodes_clear();
    }
};

// READS_PER_ITERATION reads of one half of the node; the number that failed.
int read_half(const char *node, u64 first_block, bool random, u64 seed) {
    int fd = sys_open(node, O_RDONLY);
    if (fd < 0)
        return READS_PER_ITERATION;
    std::vector<char> buf(B);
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
        failed += sys_pread(fd, buf.data(), B, (long long)((first_block + block) * B)) != (long)B;
    }
    sys_close(fd);
    return failed;
}

void BM_snapdev_read_4k(benchmark::State &state) {
    const source src = (source)state.range(0);
    const bool random = state.range(1) != 0;
    snap_scene scene;
    if (!scene.ok) {
        state.SkipWithError("scene set-up failed");
        return;
    }
    const char *node = src == LIVE_PARTITION ? live_node : snap_node;
    const u64 first = src == SNAPSHOT_SAVED ? HALF : 0;
    std::atomic<int> failed{0};
    u64 round = 0;
    for (auto _ : state) {
        u64 seed = ++round;
        platform_run_process("reader", scene.tool.task(), [&failed, node, first, random, seed] {
            failed += read_half(node, first, random, seed);
        });
    }
    if (failed.load())
        state.SkipWithError("reads failed");
    int64_t reads = (int64_t)state.iterations() * READS_PER_ITERATION;
    state.SetItemsProcessed(reads);
    state.SetBytesProcessed(reads * (int64_t)B);
    state.counters["IOPS"] = benchmark::Counter((double)reads, benchmark::Counter::kIsRate);
}

} // namespace

// Arg 0: 0 the live partition, 1 never-overwritten blocks of the snapshot,
// 2 blocks saved in the backing store. Arg 1: 0 sequential, 1 random.
BENCHMARK(BM_snapdev_read_4k)
    ->ArgNames({"source", "random"})
    ->ArgsProduct({{LIVE_PARTITION, SNAPSHOT_UNTOUCHED, SNAPSHOT_SAVED}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
