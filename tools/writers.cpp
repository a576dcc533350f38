// SPDX-License-Identifier: GPL-2.0
#include "tools/writers.h"

#include <random>

#include "platform/model/simfs.h"
#include "platform/time.h"
#include "tools/interrupt.h"

namespace vsk {

namespace {

constexpr int writes_between_pauses = 16;
constexpr unsigned int flush_interval_ms = 10;

} // namespace

writer_pool::writer_pool(struct super_block *sb, int writers, write_kind kind, stamp_ledger *ledger,
                         bool flush, std::chrono::steady_clock::time_point deadline)
    : sb_(sb), ledger_(ledger), deadline_(deadline) {
    for (int i = 0; i < writers; i++)
        procs_.push_back(std::make_unique<machine::user_process>(
            "writer" + std::to_string(i),
            [this, i, writers, kind] { write_loop(i, writers, kind); }));
    if (flush)
        procs_.push_back(
            std::make_unique<machine::user_process>("flush", [this] { flush_loop(); }));
}

// No join is needed in the body: procs_ is declared last, so its processes are destroyed before
// the flag and counters their loops use.
writer_pool::~writer_pool() {
    stop_.store(true);
}

// Polled between iterations only, so a write or sync under way finishes even after the deadline.
bool writer_pool::running() const {
    return !stop_.load() && interrupt_signal() == 0 && std::chrono::steady_clock::now() < deadline_;
}

void writer_pool::stop() {
    stop_.store(true);
    for (auto &p : procs_)
        p->join();
}

// Leaves stop_ unset; an interrupt also ends the loops, so this can return before the deadline.
void writer_pool::wait_for_deadline() {
    for (auto &p : procs_)
        p->join();
}

void writer_pool::write_loop(int index, int writers, write_kind kind) {
    u64 blocks = simfs_nr_blocks(sb_);
    // A fixed seed per index gives each writer its own repeatable sequence.
    std::mt19937_64 rng(0x76736b00u + (unsigned)index);
    std::vector<uint32_t> generation;
    u64 owned = 0;
    if (kind == write_kind::stamps) {
        // The first blocks % writers indexes own one extra block: with 10 blocks and 4 writers,
        // writer 1 owns 3, namely 1, 5 and 9.
        owned = blocks / (u64)writers + ((u64)index < blocks % (u64)writers);
        // Generation 0 is what fill_stamps writes, so updates start at 1.
        generation.assign(owned, 1);
    }
    std::vector<uint64_t> data(sb_->s_blocksize / sizeof(uint64_t));
    for (int n = 1; running(); n++) {
        int err;
        if (kind == write_kind::stamps) {
            // With more writers than blocks some own nothing, and rng() % owned would divide by
            // zero.
            if (!owned)
                return;
            u64 slot = rng() % owned;
            u64 block = slot * (u64)writers + (u64)index;
            // Announced before the write, so the ledger knows a generation before it can reach the
            // file system. The number advances even if the write fails.
            ledger_->announce(block, generation[slot]);
            err = simfs_write_stamp(sb_, block, generation[slot]++);
        } else {
            for (uint64_t &w : data)
                w = rng();
            err = simfs_write_block(sb_, rng() % blocks, data.data());
        }
        (err ? failed_ : writes_).fetch_add(1);
        if (n % writes_between_pauses == 0)
            msleep(1);
    }
}

void writer_pool::flush_loop() {
    while (running()) {
        simfs_sync(sb_);
        msleep(flush_interval_ms);
    }
    // The loop can end during the sleep, so this covers writes made since the last sync.
    simfs_sync(sb_);
}

void fill_stamps(struct super_block *sb, stamp_ledger &ledger) {
    machine::run_user_process("fill", [sb, &ledger] {
        for (u64 b = 0; b < ledger.blocks(); b++) {
            ledger.announce(b, 0);
            simfs_write_stamp(sb, b, 0);
        }
        simfs_sync(sb);
    });
}

} // namespace vsk
