// SPDX-License-Identifier: GPL-2.0
#include "tools/stamps.h"

#include <algorithm>

#include "platform/model/simfs.h"

namespace vsk {

// Records which generation of each block was written when, then tests whether an image shows all
// blocks as they stood at one instant. A writer announces a generation, and entered later logs it
// for that block with a ticket from one shared counter, which orders writes across blocks.
// check_frozen_state reads the stamps back and looks for a cut in that order that fits every
// block.
stamp_ledger::stamp_ledger(uint64_t blocks)
    : pending_storage_(new std::atomic<uint32_t>[blocks]), pending_(blocks), log_(blocks) {
    for (uint64_t b = 0; b < blocks; b++) {
        pending_storage_[b].store(0);
        pending_[b] = &pending_storage_[b];
    }
}

void stamp_ledger::announce(uint64_t block, uint32_t generation) {
    pending_[block]->store(generation, std::memory_order_relaxed);
}

void stamp_ledger::entered(uint64_t block) {
    if (block >= log_.size())
        return;
    uint64_t ticket = next_.fetch_add(1);
    // The ticket is taken even while recording is off, so the counter moves on for writes that
    // leave no log entry.
    if (!recording_.load(std::memory_order_relaxed))
        return;
    // No lock is held, so two writes of the same block must not enter at the same time.
    log_[block].push_back({ticket, pending_[block]->load(std::memory_order_relaxed)});
}

uint64_t stamp_ledger::blocks_written_between(uint64_t from, uint64_t to) const {
    uint64_t n = 0;
    // Counts blocks, not writes: a block written three times in the span adds 1. The ticket from
    // is included, to is not.
    for (const std::vector<write> &writes : log_)
        n += std::any_of(writes.begin(), writes.end(),
                         [&](const write &w) { return w.ticket >= from && w.ticket < to; });
    return n;
}

state_check check_frozen_state(const image_source &image, uint32_t block_size,
                               const stamp_ledger &ledger, uint64_t ticket_lo, uint64_t ticket_hi) {
    state_check result;
    uint64_t lo = ticket_lo, hi = ticket_hi; // the cut C: writes with tickets < C are in
    std::vector<char> buf(block_size);
    for (uint64_t b = 0; b < ledger.blocks(); b++) {
        std::string where = "block " + std::to_string(b) + ": ";
        if (!image.read(b * block_size, buf.data(), block_size)) {
            result.problem = where + "beyond the end of the image";
            return result;
        }
        u64 block = 0;
        u32 gen = 0;
        if (!simfs_stamp_decode(buf.data(), block_size, &block, &gen) || block != b) {
            result.problem = where + "holds no stamp of its own";
            return result;
        }
        const auto &writes = ledger.writes(b);
        // A generation doubles as the index into the block's log, so the log must start at
        // generation 0 and have no gaps.
        if (gen >= writes.size() || writes[gen].generation != gen) {
            result.problem =
                where + "holds generation " + std::to_string(gen) + ", which was never written";
            return result;
        }
        uint64_t next = gen + 1 < writes.size() ? writes[gen + 1].ticket : no_ticket;
        // The cut lies after the write the image holds and no later than the next one. If block 0
        // holds ticket 5 and was rewritten at 9, the cut is 6 to 9; if block 1 then holds ticket
        // 9, lo becomes 10 and no cut fits.
        lo = std::max(lo, writes[gen].ticket + 1);
        hi = std::min(hi, next);
        if (lo > hi) {
            result.problem = where + "generation " + std::to_string(gen) +
                             " does not fit the other blocks' state at one instant";
            return result;
        }
    }
    result.ok = true;
    result.cut_lo = lo;
    result.cut_hi = hi;
    return result;
}

} // namespace vsk
