#include "tools/progress.h"

#include <unistd.h>

#include <cstdio>

namespace vsk {

bool progress_wanted(bool json, int fd) {
    return !json && isatty(fd) == 1;
}

void progress::start(const std::string &what, uint64_t total_bytes) {
    finish();
    what_ = what;
    total_ = total_bytes;
    active_ = enabled_;
    last_draw_ = {};
    if (active_)
        draw(0);
}

void progress::update(uint64_t done_bytes) {
    if (!active_)
        return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_draw_ < std::chrono::milliseconds(100))
        return;
    draw(done_bytes);
}

void progress::finish() {
    if (!active_)
        return;
    draw(total_);
    out_ << "\n";
    out_.flush();
    active_ = false;
}

void progress::draw(uint64_t done_bytes) {
    last_draw_ = std::chrono::steady_clock::now();
    unsigned percent = total_ ? (unsigned)(done_bytes * 100 / total_) : 100;
    char line[160];
    snprintf(line, sizeof(line), "\r%s: %llu / %llu MiB (%u%%)", what_.c_str(),
             (unsigned long long)(done_bytes >> 20), (unsigned long long)(total_ >> 20), percent);
    out_ << line;
    out_.flush();
}

} // namespace vsk
