// SPDX-License-Identifier: GPL-2.0
#include "tools/agent.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace vsk {

namespace {

// Keeps a separate process fetching change records into a shared list and lets callers drain that
// list in numbered rounds. A caller raises requested_, sends unblocks until done_ reaches its
// round, then takes the list. lock_ guards the list and done_, while atomics carry the stop and
// exit signals between the two sides.
constexpr int batch = 4096;
constexpr auto unblock_interval = std::chrono::milliseconds(2);

} // namespace

change_agent::change_agent()
    : proc_(std::make_unique<machine::user_process>("tkr-agent", [this] { run(); })) {}

change_agent::~change_agent() {
    if (proc_->joined())
        return;
    try {
        control_device ctl; // the caller's process may have none left open
        stop(ctl);
    } catch (...) {
        stop_.store(true); // the process ends at its next retrieval
    }
}

void change_agent::run() {
    struct exit_mark {
        std::atomic<bool> &exited;
        ~exit_mark() { exited.store(true); }
    } mark{exited_};
    control_device ctl;
    while (!stop_.load()) {
        // Read before the retrieval, so a request that arrives meanwhile is not credited to it: if
        // 0 is read and requested_ then becomes 1, done_ stays 0 until another pass.
        uint64_t round = requested_.load();
        std::vector<cru_entry_v2> got;
        crr reply = ctl.changed_records(batch, got);
        retrievals_.fetch_add(1);
        if (!reply.tracking_ok)
            tracking_ok_.store(false);
        std::lock_guard<std::mutex> g(lock_);
        records_.insert(records_.end(), got.begin(), got.end());
        if ((int)got.size() < batch || reply.remaining == 0) {
            done_ = std::max(done_, round);
            round_done_.notify_all();
        }
    }
}

std::vector<cru_entry_v2> change_agent::take_records(const control_device &ctl) {
    uint64_t round = requested_.fetch_add(1) + 1;
    std::unique_lock<std::mutex> g(lock_);
    while (done_ < round && !exited_.load()) {
        // Released so that run() can store its records; the unblock repeats because one may end a
        // retrieval begun before this round.
        g.unlock();
        ctl.unblock_records();
        g.lock();
        round_done_.wait_for(g, unblock_interval, [&] { return done_ >= round; });
    }
    return std::exchange(records_, {});
}

void change_agent::stop(const control_device &ctl) {
    stop_.store(true);
    while (!exited_.load()) {
        ctl.unblock_records();
        std::this_thread::sleep_for(unblock_interval);
    }
    proc_->join();
}

} // namespace vsk
