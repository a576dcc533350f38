// 4 KiB random reads and writes on a 1 GiB RAM memdisk through the block-device
// system calls, by 1 and by 8 user processes: the raw disk path that the
// driver's figures are compared with.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "platform/syscalls.h"
#include "platform/model/devnodes.h"
#include "platform/model/memdisk.h"
#include "platform/model/tasks.h"

namespace {

constexpr uint64_t disk_bytes = 1ULL << 30;
constexpr uint64_t block_bytes = 4096;
constexpr int ops_per_task = 4096;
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

// Runs ops_per_task random 4 KiB transfers; the number that failed.
int run_task(bool write, uint64_t seed) {
    int fd = sys_open(node, O_RDWR);
    if (fd < 0)
        return ops_per_task;
    std::vector<char> buf(block_bytes, 0x33);
    int failed = 0;
    uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (int i = 0; i < ops_per_task; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        long long pos = (long long)((x % (disk_bytes / block_bytes)) * block_bytes);
        ssize_t n = write ? sys_pwrite(fd, buf.data(), block_bytes, pos)
                          : sys_pread(fd, buf.data(), block_bytes, pos);
        failed += n != (ssize_t)block_bytes;
    }
    sys_close(fd);
    return failed;
}

void BM_blk_random_4k(benchmark::State &state) {
    const bool write = state.range(0) != 0;
    const int tasks = (int)state.range(1);
    bench_disk();
    std::atomic<int> failed{0};
    uint64_t round = 0;
    for (auto _ : state) {
        std::vector<struct task_struct *> ts;
        for (int t = 0; t < tasks; t++) {
            uint64_t seed = ++round;
            ts.push_back(platform_start_process(
                "blkbench", nullptr, [&failed, write, seed] { failed += run_task(write, seed); }));
        }
        for (struct task_struct *t : ts)
            platform_join_task(t);
    }
    if (failed.load())
        state.SkipWithError("transfers failed");
    int64_t ops = (int64_t)state.iterations() * tasks * ops_per_task;
    state.SetItemsProcessed(ops);
    state.SetBytesProcessed(ops * (int64_t)block_bytes);
    state.counters["IOPS"] = benchmark::Counter((double)ops, benchmark::Counter::kIsRate);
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
