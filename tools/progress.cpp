// SPDX-License-Identifier: GPL-2.0
#include "tools/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tools/units.h"

namespace vsk {

namespace {

// Keeps one progress line on a terminal up to date. The caller's thread and a ticker thread share
// the line's state under lock_: update draws at most once per redraw_interval, and the ticker
// redraws when a whole tick passed without a draw, so the clock moves on while the work reports
// nothing. The _locked methods need lock_ held by their caller. When disabled, no thread is
// started and nothing is drawn.
constexpr int bar_width = 24;
constexpr auto redraw_interval = std::chrono::milliseconds(100);

double seconds_between(progress::clock::time_point a, progress::clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string clock_text(double s) {
    // Rounds to the nearest second: 3725.4 becomes 3725, shown as 1:02:05.
    long t = (long)(s + 0.5);
    char buf[32];
    if (t >= 3600)
        snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else
        snprintf(buf, sizeof(buf), "%ld:%02ld", t / 60, t % 60);
    return buf;
}

std::string bar(double fraction) {
    // The clamp keeps both repeat counts from going negative; 0.5 fills 12 of the 24 places.
    int full = (int)(std::clamp(fraction, 0.0, 1.0) * bar_width);
    return "[" + std::string((size_t)full, '#') + std::string((size_t)(bar_width - full), '.') +
           "]";
}

} // namespace

bool progress_wanted(bool json, int fd) {
    return !json && isatty(fd) == 1;
}

progress::progress(bool enabled, std::ostream &out, clock::duration tick)
    : enabled_(enabled), out_(out), tick_(tick) {
    if (enabled_)
        ticker_ = std::thread([this] { tick_loop(); });
}

progress::~progress() {
    finish();
    if (!ticker_.joinable())
        return;
    {
        // Set under lock_, so the ticker cannot miss the wake-up between testing ending_ and going
        // to sleep.
        std::lock_guard<std::mutex> g(lock_);
        ending_ = true;
    }
    wake_.notify_all();
    ticker_.join();
}

void progress::start(const std::string &what, uint64_t total, progress_unit unit) {
    // Ends the line before this one. It takes lock_ itself, so it has to come before the guard
    // below.
    finish();
    if (!enabled_)
        return;
    std::lock_guard<std::mutex> g(lock_);
    what_ = what;
    unit_ = unit;
    total_ = total;
    done_ = 0;
    timed_ = false;
    started_ = clock::now();
    active_ = true;
    draw_locked();
}

void progress::start_until(const std::string &what, clock::time_point t) {
    auto now = clock::now();
    if (t <= now) {
        finish();
        return;
    }
    start(what, (uint64_t)std::max<int64_t>(0, (t - now) / std::chrono::milliseconds(1)),
          progress_unit::seconds);
    if (!enabled_)
        return;
    std::lock_guard<std::mutex> g(lock_);
    // Set after start, which clears it.
    timed_ = true;
}

void progress::update(uint64_t done) {
    if (!enabled_)
        return;
    std::lock_guard<std::mutex> g(lock_);
    // Stored even when no draw is due, so the next draw shows it.
    done_ = done;
    if (active_ && clock::now() - last_draw_ >= redraw_interval)
        draw_locked();
}

void progress::finish() {
    end(true);
}

void progress::stop() {
    end(false);
}

void progress::end(bool complete) {
    if (!enabled_)
        return;
    std::lock_guard<std::mutex> g(lock_);
    if (!active_)
        return;
    // A finished line ends at its total, a stopped one where it stood. A timed line shows the time
    // spent in both cases, as line_locked does not use done_ for it.
    if (complete && unit_ != progress_unit::none)
        done_ = total_;
    draw_locked();
    out_ << "\n";
    out_.flush();
    active_ = false;
}

std::string progress::line_locked() const {
    auto now = clock::now();
    double spent = seconds_between(started_, now);
    std::string s = what_ + "  ";
    if (unit_ == progress_unit::none)
        return s + clock_text(spent);
    uint64_t done = done_;
    if (timed_)
        done = (uint64_t)std::min<int64_t>((int64_t)total_, (int64_t)(spent * 1000));
    double fraction = total_ ? (double)done / (double)total_ : 1.0;
    s += bar(fraction) + " ";
    if (unit_ == progress_unit::seconds)
        return s + fixed((double)done / 1000, 1) + " / " + fixed((double)total_ / 1000, 1) + " s";
    s += human_bytes(done) + " / " + human_bytes(total_);
    if (spent > 0 && done > 0) {
        double rate = (double)done / spent;
        s += "  " + human_bytes((uint64_t)rate) + "/s";
        // 300 MiB of 900 in 10 s is 30 MiB/s, so the other 600 show as "0:20 left".
        if (done < total_)
            s += "  " + clock_text((double)(total_ - done) / rate) + " left";
    }
    return s;
}

void progress::draw_locked() {
    last_draw_ = clock::now();
    // Returns to the start of the line and, after the text, erases what a longer one left behind.
    out_ << "\r" << line_locked() << "\x1b[K";
    out_.flush();
    draws_.fetch_add(1);
}

void progress::tick_loop() {
    std::unique_lock<std::mutex> g(lock_);
    while (!ending_) {
        // Gives lock_ up while it waits, so the caller may have drawn meanwhile; hence the test of
        // last_draw_.
        wake_.wait_for(g, tick_, [this] { return ending_; });
        if (active_ && !ending_ && clock::now() - last_draw_ >= tick_)
            draw_locked();
    }
}

} // namespace vsk
