// SPDX-License-Identifier: GPL-2.0
// Random block transfers through a block-device node by several user
// processes at once: the workload of the block benchmarks. A benchmark names
// the node, the span and the pattern; the runner reports transfers, bytes and
// IOPS, so that figures of different paths (the raw disk, a device with a
// session, a snapshot device) come out alike and can be put side by side.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

struct random_io {
    const char *node = nullptr;  // block-device node each task opens
    uint64_t span_bytes = 0;     // transfers fall in [0, span_bytes)
    uint32_t block_bytes = 4096; // bytes per transfer, at offsets that are multiples of it
    bool write = false;          // pwrite instead of pread
    int tasks = 1;               // user processes running at once
    int ops_per_task = 4096;     // transfers per process and round
};

// One round: io.tasks processes, each making io.ops_per_task transfers at
// offsets drawn from a generator seeded by round and task. The number of
// transfers that failed.
int random_io_round(const random_io &io, uint64_t round);

// The benchmark loop: one round per iteration; reports items and bytes per
// second and "IOPS", and marks the run failed when a transfer failed.
void random_io_run(benchmark::State &state, const random_io &io);
