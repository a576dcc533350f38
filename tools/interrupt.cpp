// SPDX-License-Identifier: GPL-2.0
#include "tools/interrupt.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace vsk {

namespace {

// Signals become ordinary control flow here: a detached thread collects them with sigwait and
// records the first one in caught, while the rest of the program polls that flag or sleeps on
// wake. The next signal takes the other path, which deletes what is listed in paths and ends the
// process. cleanup_path objects keep that list current from any thread, under the same mutex the
// sleepers use.
std::atomic<int> caught{0};
std::mutex lock; // guards paths; wake sleeps on it
std::condition_variable wake;
std::vector<std::string> paths;

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// The lock stays held during removal, so the list cannot change under the loop. Errors go to ec,
// so one failed path does not keep the others from being removed.
[[noreturn]] void exit_now(int signo) {
    {
        std::lock_guard<std::mutex> g(lock);
        for (const std::string &p : paths) {
            std::error_code ec;
            std::filesystem::remove_all(p, ec);
        }
    }
    const char msg[] = "vsk: second signal: scratch and partial output removed, exiting now\n";
    (void)!write(STDERR_FILENO, msg, sizeof(msg) - 1);
    // _exit runs no destructors or atexit handlers, which could block on whatever the run is stuck
    // in.
    _exit(128 + signo);
}

void request_interrupt(int signo) {
    int none = 0;
    // Only the change from 0 succeeds, so the first signal number stays the reported one.
    caught.compare_exchange_strong(none, signo);
    // Taking the lock closes the gap between a sleeper's test of caught and its wait; without it
    // the notification could fall in between and be lost.
    std::lock_guard<std::mutex> g(lock);
    wake.notify_all();
}

void watch(sigset_t set) {
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0)
            continue;
        if (caught.load() != 0)
            exit_now(signo);
        request_interrupt(signo);
    }
}

} // namespace

interrupted::interrupted(int signo)
    : std::runtime_error(std::string("interrupted by SIG") + sigabbrev_np(signo)), signo(signo) {}

void catch_interrupts() {
    sigset_t set = interrupt_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(watch, set).detach();
}

int interrupt_signal() {
    return caught.load();
}

void check_interrupt() {
    if (int signo = caught.load())
        throw interrupted(signo);
}

void sleep_until_or_interrupt(std::chrono::steady_clock::time_point t) {
    std::unique_lock<std::mutex> g(lock);
    wake.wait_until(g, t, [] { return caught.load() != 0; });
    g.unlock();
    check_interrupt();
}

cleanup_path::cleanup_path(std::string path) : path_(std::move(path)) {
    std::lock_guard<std::mutex> g(lock);
    paths.push_back(path_);
}

cleanup_path::~cleanup_path() {
    std::lock_guard<std::mutex> g(lock);
    // One entry goes per object, so a path registered twice stays listed until both objects are
    // gone.
    auto it = std::find(paths.begin(), paths.end(), path_);
    if (it != paths.end())
        paths.erase(it);
}

} // namespace vsk
