// SPDX-License-Identifier: GPL-2.0
// The programs that keep a mounted file system busy while it is backed up:
// writer processes, and for write-back mounts a flusher that syncs it the
// way the kernel's writeback does. They run until stop(), their deadline or
// an interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "machine/process.h"
#include "tools/stamps.h"

struct super_block;

namespace vsk {

enum class write_kind {
    stamps, // each writer owns the blocks b with b % writers == its index and
            // writes their generations in order, through the ledger
    random, // random data over random blocks
};

class writer_pool {
  public:
    // Starts `writers` writer processes (and a flusher when flush is set). With
    // write_kind::stamps, ledger must outlive the pool.
    writer_pool(struct super_block *sb, int writers, write_kind kind, stamp_ledger *ledger,
                bool flush, std::chrono::steady_clock::time_point deadline);
    ~writer_pool(); // stops and joins
    writer_pool(const writer_pool &) = delete;
    writer_pool &operator=(const writer_pool &) = delete;

    void stop();              // tells every process to end, then joins them
    void wait_for_deadline(); // joins them once their deadline has passed
    uint64_t writes() const { return writes_.load(); }
    uint64_t failed_writes() const { return failed_.load(); }

  private:
    void write_loop(int index, int writers, write_kind kind);
    void flush_loop();
    bool running() const;

    struct super_block *sb_;
    stamp_ledger *ledger_;
    std::chrono::steady_clock::time_point deadline_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> writes_{0};
    std::atomic<uint64_t> failed_{0};
    std::vector<std::unique_ptr<machine::user_process>> procs_;
};

// Writes generation 0 of every block's stamp and syncs (the demo's starting
// state), in a process of its own.
void fill_stamps(struct super_block *sb, stamp_ledger &ledger);

} // namespace vsk
