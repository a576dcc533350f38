// SPDX-License-Identifier: GPL-2.0
// 4 KiB random reads and writes on a 1 GiB RAM memdisk through the block-device
// system calls, by 1 and by 8 user processes: the raw disk path that the
// driver's figures are compared with. "latency" is the time one task waits
// per transfer.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "random_io.h"

namespace {

constexpr uint64_t disk_bytes = 1ULL << 30;
const char *const node = "/dev/blkbench";

// One filled disk for every run of the benchmark, so reads find data.
struct memdisk *bench_disk() {
    static struct memdisk *md = [] {
        memdisk_options o;
        o.name = "blkbench";
        o.size_bytes = disk_bytes;
        struct memdisk *d = memdisk_create(o);
        std::vector<char> chunk(1 << 20, 0x5a);
        for (uint64_t off = 0; off < disk_bytes; off += chunk.size())
            memdisk_write(d, off, chunk.data(), chunk.size());
        mknod_blk(node, memdisk_devt(d, 0));
        return d;
    }();
    return md;
}

void BM_blk_random_4k(benchmark::State &state) {
    bench_disk();
    random_io io;
    io.node = node;
    io.span_bytes = disk_bytes;
    io.write = state.range(0) != 0;
    io.tasks = (int)state.range(1);
    random_io_run(state, io);
}

} // namespace

BENCHMARK(BM_blk_random_4k)
    ->ArgNames({"write", "tasks"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 8})
    ->Args({1, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
