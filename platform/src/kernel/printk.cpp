// SPDX-License-Identifier: GPL-2.0
// The printk ring: a bounded log of (level, text) lines that tests read like dmesg.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/printk.h"
#include "platform/model/printk.h"
#include "lib/vsprintf_internal.h"

namespace {

// Keeps formatted log lines in a bounded queue and lets callers search, copy or dump them.
// vprintk() formats the message, strips its level prefixes and trailing newline, stores the text
// under ring_lock and then echoes it to stderr if that is switched on. Each stored line gets a
// rising sequence number, so a caller can note printk_seq() and later ask for just the lines added
// since.
constexpr size_t ring_capacity_lines = 65536;

std::mutex ring_lock; // guards ring, next_seq, last_line_open
std::deque<printk_line> ring;
uint64_t next_seq;
bool last_line_open; // the newest line had no line break yet: KERN_CONT appends

std::atomic<bool> echo_on{false};

bool echo_enabled() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char *env = getenv("VSK_PRINTK_ECHO");
        if (env && strcmp(env, "1") == 0)
            echo_on.store(true);
    });
    return echo_on.load();
}

// Strips the level prefixes; returns the level, or -2 for a continuation.
int take_level(const char **text) {
    int level = MESSAGE_LOGLEVEL_DEFAULT;
    bool cont = false;
    const char *p = *text;
    // Several prefixes may follow one another: the last digit wins, and a 'c' anywhere makes the
    // message a continuation whatever the level. Testing p[1] keeps the step of 2 from passing the
    // terminator.
    while (p[0] == KERN_SOH_ASCII && p[1]) {
        char c = p[1];
        if (c >= '0' && c <= '7')
            level = c - '0';
        else if (c == 'c')
            cont = true;
        p += 2;
    }
    *text = p;
    return cont ? -2 : level;
}

void store_line(int level, const char *text, size_t len, bool closed) {
    std::lock_guard<std::mutex> guard(ring_lock);
    // "a" followed by a continuation "b\n" becomes the single line "ab", which keeps its first
    // level and sequence number. With no open line, a continuation starts a new one at the default
    // level.
    if (level == -2 && last_line_open && !ring.empty()) {
        ring.back().text.append(text, len);
        last_line_open = !closed;
        return;
    }
    // When full, the oldest line is dropped; the sequence numbers of the others do not change.
    if (ring.size() == ring_capacity_lines)
        ring.pop_front();
    ring.push_back(printk_line{level == -2 ? MESSAGE_LOGLEVEL_DEFAULT : level,
                               std::string(text, len), next_seq++});
    last_line_open = !closed;
}

} // namespace

int vprintk(const char *fmt, va_list args) {
    std::string message = kernel_format(fmt, args);
    const char *text = message.c_str();
    int level = take_level(&text);
    size_t len = strlen(text);
    // Only one final newline is removed; earlier ones stay in the text. KERN_WARNING "hi\n" is
    // stored as level 4, "hi", and returns 2.
    bool closed = len > 0 && text[len - 1] == '\n';
    if (closed)
        len--;
    store_line(level, text, len, closed);
    // Echoed outside ring_lock, so lines from several threads may reach stderr in another order
    // than the ring's. Each continuation piece is echoed on a line of its own.
    if (echo_enabled())
        fprintf(stderr, "<%d>%.*s\n", level < 0 ? MESSAGE_LOGLEVEL_DEFAULT : level, (int)len, text);
    return (int)len;
}

int printk(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

std::vector<printk_line> printk_lines(void) {
    return printk_lines_since(0);
}

std::vector<printk_line> printk_lines_since(uint64_t seq) {
    std::lock_guard<std::mutex> guard(ring_lock);
    // Copies, so the caller can read them without the lock while logging goes on.
    std::vector<printk_line> lines;
    for (const auto &line : ring)
        if (line.seq >= seq)
            lines.push_back(line);
    return lines;
}

uint64_t printk_seq(void) {
    std::lock_guard<std::mutex> guard(ring_lock);
    return next_seq;
}

void printk_clear(void) {
    std::lock_guard<std::mutex> guard(ring_lock);
    // next_seq is kept, so numbers noted before a clear still work with printk_lines_since().
    ring.clear();
    last_line_open = false;
}

bool printk_find(const char *substr) {
    // Takes no lock here, because printk_count() takes the same non-recursive mutex.
    return printk_count(substr) > 0;
}

// Counts matching lines, not occurrences: a line that holds substr twice adds 1.
int printk_count(const char *substr) {
    std::lock_guard<std::mutex> guard(ring_lock);
    int count = 0;
    for (const auto &line : ring)
        if (line.text.find(substr) != std::string::npos)
            count++;
    return count;
}

int printk_count_exact(int level, const char *text) {
    std::lock_guard<std::mutex> guard(ring_lock);
    int count = 0;
    for (const auto &line : ring)
        if (line.level == level && line.text == text)
            count++;
    return count;
}

std::string printk_dump(void) {
    std::lock_guard<std::mutex> guard(ring_lock);
    std::string out;
    for (const auto &line : ring)
        out += "<" + std::to_string(line.level) + ">" + line.text + "\n";
    return out;
}

void printk_set_echo(bool echo) {
    echo_enabled(); // read the environment first so it does not override this call
    echo_on.store(echo);
}
