// SPDX-License-Identifier: GPL-2.0
#include "random_io.h"

#include <fcntl.h>

#include <atomic>
#include <vector>

#include "platform/syscalls.h"
#include "platform/model/tasks.h"

namespace {

// ops random transfers on one open node; the number that failed.
int run_task(const random_io &io, uint64_t seed) {
    int fd = sys_open(io.node, io.write ? O_RDWR : O_RDONLY);
    // A failed open counts as all of the task's transfers failed, so the run is marked failed.
    if (fd < 0)
        return io.ops_per_task;
    std::vector<char> buf(io.block_bytes, 0x33);
    // Whole blocks only: a tail shorter than a block is left out, and a span below one block would
    // make the modulo divide by zero.
    const uint64_t blocks = io.span_bytes / io.block_bytes;
    int failed = 0;
    // The xorshift steps below would stay at zero forever from a zero state; the added 1 keeps
    // seed 0 from giving one.
    uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (int i = 0; i < io.ops_per_task; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        long long pos = (long long)((x % blocks) * io.block_bytes);
        ssize_t n = io.write ? sys_pwrite(fd, buf.data(), io.block_bytes, pos)
                             : sys_pread(fd, buf.data(), io.block_bytes, pos);
        // A short transfer counts as failed, as an error does.
        failed += n != (ssize_t)io.block_bytes;
    }
    sys_close(fd);
    return failed;
}

} // namespace

int random_io_round(const random_io &io, uint64_t round) {
    std::atomic<int> failed{0};
    std::vector<struct task_struct *> ts;
    for (int t = 0; t < io.tasks; t++) {
        // No two tasks share a seed, in one round or across rounds: with 8 tasks, round 1 uses 9
        // to 16 and round 2 uses 17 to 24.
        uint64_t seed = round * (uint64_t)io.tasks + (uint64_t)t + 1;
        ts.push_back(platform_start_process(
            "randio", nullptr, [&io, &failed, seed] { failed += run_task(io, seed); }));
    }
    // The tasks use io and failed by reference, so all must end before this returns.
    for (struct task_struct *t : ts)
        platform_join_task(t);
    return failed.load();
}

void random_io_run(benchmark::State &state, const random_io &io) {
    int failed = 0;
    uint64_t round = 0;
    for (auto _ : state)
        failed += random_io_round(io, ++round);
    if (failed)
        state.SkipWithError("transfers failed");
    int64_t ops = (int64_t)state.iterations() * io.tasks * io.ops_per_task;
    state.SetItemsProcessed(ops);
    state.SetBytesProcessed(ops * (int64_t)io.block_bytes);
    state.counters["IOPS"] = benchmark::Counter((double)ops, benchmark::Counter::kIsRate);
    // Seconds per transfer as one task sees it.
    state.counters["latency"] = benchmark::Counter(
        (double)ops / io.tasks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
