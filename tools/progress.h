// SPDX-License-Identifier: GPL-2.0
// Progress of the run's phases, on one redrawn line of stderr: a bar with
// what is done, the rate and the time left for a phase of known size, the
// time spent for one without. A ticker thread redraws the line every
// second even when the phase reports nothing, so a terminal never sits
// silent for long. Shown only when stderr is a terminal and the output is
// not JSON, so that logs and piped or machine-read output never carry it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace vsk {

// True when progress belongs on fd: a terminal, and no JSON output asked for.
bool progress_wanted(bool json, int fd);

enum class progress_unit { bytes, seconds, none };

class progress {
  public:
    using clock = std::chrono::steady_clock;
    progress(bool enabled, std::ostream &out, clock::duration tick = std::chrono::seconds(1));
    ~progress(); // ends the line and the ticker
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    bool enabled() const { return enabled_; }
    // A phase of total units (progress_unit::none: of unknown length).
    void start(const std::string &what, uint64_t total, progress_unit unit = progress_unit::bytes);
    // A phase that lasts until t, shown as seconds (none when t has passed).
    void start_until(const std::string &what, clock::time_point t);
    void update(uint64_t done); // redraws at most every 100 ms
    void finish();              // ends the line, the phase done
    void stop();                // ends the line where the phase stopped (a failure)
    uint64_t draws() const { return draws_.load(); }

  private:
    void end(bool complete);
    void draw_locked();
    std::string line_locked() const;
    void tick_loop();

    const bool enabled_;
    std::ostream &out_;
    const clock::duration tick_;
    std::mutex lock_; // guards everything below and the stream
    std::condition_variable wake_;
    bool active_ = false, ending_ = false;
    std::string what_;
    progress_unit unit_ = progress_unit::bytes;
    uint64_t total_ = 0, done_ = 0;
    clock::time_point started_{}, last_draw_{};
    bool timed_ = false;
    std::atomic<uint64_t> draws_{0};
    std::thread ticker_;
};

} // namespace vsk
