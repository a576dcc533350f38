// Progress of long copies, on one redrawn line of stderr. Shown only when
// stderr is a terminal and the output is not JSON, so that logs and piped or
// machine-read output never carry it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace vsk {

// True when progress belongs on fd: a terminal, and no JSON output asked for.
bool progress_wanted(bool json, int fd);

class progress {
  public:
    progress(bool enabled, std::ostream &out) : enabled_(enabled), out_(out) {}
    ~progress() { finish(); }
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    bool enabled() const { return enabled_; }
    void start(const std::string &what, uint64_t total_bytes);
    void update(uint64_t done_bytes); // redraws at most every 100 ms
    void finish();                    // ends the line

  private:
    void draw(uint64_t done_bytes);

    bool enabled_;
    std::ostream &out_;
    bool active_ = false;
    std::string what_;
    uint64_t total_ = 0;
    std::chrono::steady_clock::time_point last_draw_{};
};

} // namespace vsk
