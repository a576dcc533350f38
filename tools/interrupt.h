// SPDX-License-Identifier: GPL-2.0
// Ending a run cleanly on SIGINT, SIGTERM and SIGHUP. The signals are taken
// by a watcher thread, never by a handler: the first one raises a flag that
// the tool's long loops and waits test (check_interrupt throws, and the
// stack unwinds through the session stop, the machine's shutdown and the
// removal of scratch and partial output); a second one removes the files
// still registered and exits at once, for a run stuck where no test is made.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace vsk {

struct interrupted : std::runtime_error {
    explicit interrupted(int signo);
    int signo;
    int exit_status() const { return 128 + signo; } // 130, 143, 129
};

// Blocks the three signals in the calling thread and starts the watcher.
// Call it before any other thread exists, so that every thread inherits the
// mask. Without it (the in-process tests) no signal is taken.
void catch_interrupts();

// The signal that asked the run to end, or 0.
int interrupt_signal();
// Throws interrupted once a signal came.
void check_interrupt();
// Sleeps until t or an interrupt, whichever comes first; then checks.
void sleep_until_or_interrupt(std::chrono::steady_clock::time_point t);

// A path that a forced exit removes (a file, or a folder with its contents),
// registered for the object's lifetime. The owner still removes it itself on
// the normal path; this only covers the exit on a second signal.
class cleanup_path {
  public:
    explicit cleanup_path(std::string path);
    ~cleanup_path();
    cleanup_path(const cleanup_path &) = delete;
    cleanup_path &operator=(const cleanup_path &) = delete;

  private:
    std::string path_;
};

} // namespace vsk
