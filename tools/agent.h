// SPDX-License-Identifier: GPL-2.0
// The change-tracking agent: a process of its own, named "tkr-agent" (the
// driver tells the agent's handles on snapshot devices apart by that name),
// that fetches change records in batches with the retrieval command, which
// blocks until a batch is queued or an unblock arrives.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "machine/process.h"
#include "tools/control.h"

namespace vsk {

class change_agent {
  public:
    change_agent(); // starts the process
    ~change_agent();
    change_agent(const change_agent &) = delete;
    change_agent &operator=(const change_agent &) = delete;

    // Every record fetched so far and every record queued before this call,
    // taken out of the agent. ctl (the caller's) sends the unblocks that end
    // the agent's waiting retrieval.
    std::vector<cru_entry_v2> take_records(const control_device &ctl);
    // Ends the process; ctl sends the unblocks.
    void stop(const control_device &ctl);

    uint64_t retrievals() const { return retrievals_.load(); }
    // False once a retrieval said the tracking missed changes.
    bool tracking_ok() const { return tracking_ok_.load(); }

  private:
    void run();

    std::atomic<bool> stop_{false};
    std::atomic<bool> exited_{false};
    std::atomic<uint64_t> requested_{0}; // rounds asked for
    std::atomic<uint64_t> retrievals_{0};
    std::atomic<bool> tracking_ok_{true};
    std::mutex lock_; // guards records_ and done_
    std::condition_variable round_done_;
    uint64_t done_ = 0; // rounds completed: the list was emptied after they were asked
    std::vector<cru_entry_v2> records_;
    std::unique_ptr<machine::user_process> proc_;
};

} // namespace vsk
