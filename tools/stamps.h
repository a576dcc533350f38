// SPDX-License-Identifier: GPL-2.0
// The demo's proof that a backup is exactly the file system at the freeze.
//
// Every block of the file system holds a stamp (block, generation). Each block
// belongs to one writer, which writes its generations in order. simfs calls
// stamp_ledger::entered inside its write gate, before the write stores its
// block; the ledger gives each write a ticket there. A freeze closes the
// gate and drains the writes inside it, so the writes the snapshot holds are
// exactly those whose ticket is below some cut C. A backup image is the
// frozen state when such a C exists for all its blocks together, inside the
// tickets handed out while the start command ran.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tools/image_format.h"

namespace vsk {

class stamp_ledger {
  public:
    explicit stamp_ledger(uint64_t blocks);

    uint64_t blocks() const { return pending_.size(); }
    // The writer of block announces the generation it writes next (before the
    // write; only that block's writer calls this for it).
    void announce(uint64_t block, uint32_t generation);
    // simfs's write hook: the announced write of block passed the write gate.
    void entered(uint64_t block);
    // The ticket the next write will get.
    uint64_t next_ticket() const { return next_.load(); }
    // Writes from now on get tickets but are not kept: once the last image to
    // check has been copied, none of them can be in it, and a run that goes
    // on writing keeps its memory.
    void stop_recording() { recording_.store(false); }

    struct write {
        uint64_t ticket;
        uint32_t generation;
    };
    // The writes of block in order; read only while no writer runs.
    const std::vector<write> &writes(uint64_t block) const { return log_[block]; }
    // Blocks with a write whose ticket lies in [from, to).
    uint64_t blocks_written_between(uint64_t from, uint64_t to) const;

  private:
    std::atomic<uint64_t> next_{1};
    std::atomic<bool> recording_{true};
    std::unique_ptr<std::atomic<uint32_t>[]> pending_storage_;
    std::vector<std::atomic<uint32_t> *> pending_;
    std::vector<std::vector<write>> log_;
};

struct state_check {
    bool ok = false;
    std::string problem; // the first block that does not fit, when !ok
    uint64_t cut_lo = 0; // the cuts that fit: [cut_lo, cut_hi]
    uint64_t cut_hi = 0;
};

inline constexpr uint64_t no_ticket = std::numeric_limits<uint64_t>::max();

// Checks that the image (block_size blocks, from offset 0) is the state of the
// file system at one cut in [ticket_lo, ticket_hi].
state_check check_frozen_state(const image_source &image, uint32_t block_size,
                               const stamp_ledger &ledger, uint64_t ticket_lo, uint64_t ticket_hi);

} // namespace vsk
