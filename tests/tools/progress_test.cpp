// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "tools/progress.h"

namespace {

// A pseudo-terminal's secondary side, as a terminal on stderr would be.
struct pty {
    // -1 marks a side that was not opened; the destructor closes only the others.
    int primary = -1, secondary = -1;
    // Any failure leaves secondary at -1, which the test asserts on before using it. O_NOCTTY
    // keeps the pair from becoming the controlling terminal of the test process.
    pty() {
        primary = posix_openpt(O_RDWR | O_NOCTTY);
        if (primary < 0 || grantpt(primary) || unlockpt(primary))
            return;
        secondary = open(ptsname(primary), O_RDWR | O_NOCTTY);
    }
    ~pty() {
        if (secondary >= 0)
            close(secondary);
        if (primary >= 0)
            close(primary);
    }
};

TEST(tool_progress, only_on_a_terminal_and_never_with_json) {
    pty t;
    ASSERT_GE(t.secondary, 0);
    // A pipe is a valid descriptor that is no terminal.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_TRUE(vsk::progress_wanted(false, t.secondary));
    EXPECT_FALSE(vsk::progress_wanted(true, t.secondary));
    EXPECT_FALSE(vsk::progress_wanted(false, p[1]));
    EXPECT_FALSE(vsk::progress_wanted(true, p[1]));
    close(p[0]);
    close(p[1]);
}

TEST(tool_progress, disabled_writes_nothing) {
    std::ostringstream out;
    {
        vsk::progress prog(false, out, std::chrono::milliseconds(1));
        prog.start("copying", 100 << 20);
        prog.update(50 << 20);
        prog.start("waiting", 0, vsk::progress_unit::none);
        // With a 1 ms interval, 20 ms would give a running ticker many chances to draw.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        prog.finish();
    }
    EXPECT_EQ(out.str(), "");
}

TEST(tool_progress, bar_with_bytes_redrawn_on_one_line_and_ended) {
    std::ostringstream out;
    {
        // An hour between ticks keeps the ticker out, so the output depends only on start, update
        // and the end of the scope.
        vsk::progress prog(true, out, std::chrono::hours(1));
        prog.start("copying /dev/vsk1", 100 << 20);
        prog.update(50 << 20); // within 100 ms of the first draw: not drawn
    }
    std::string s = out.str();
    // Searching backwards from position 0 tests for a prefix. The first draw comes from start, the
    // second from the destructor, which shows the full total although the last update was 50 MiB.
    EXPECT_EQ(s.rfind("\rcopying /dev/vsk1  [........................] 0 B / 100.0 MiB\x1b[K"
                      "\rcopying /dev/vsk1  [########################] 100.0 MiB / 100.0 MiB",
                      0),
              0u)
        << s;
    EXPECT_EQ(s.back(), '\n');
    // One newline, and that at the very end, means redraws return to the line start with \r.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
}

// A phase that reports nothing is redrawn by the ticker all the same.
TEST(tool_progress, silent_phase_redrawn_by_the_ticker) {
    std::ostringstream out;
    vsk::progress prog(true, out, std::chrono::milliseconds(1));
    prog.start("shutting the machine down", 0, vsk::progress_unit::none);
    // The loop leaves at the fourth draw; the 30 s limit only keeps a dead ticker from hanging the
    // test.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (prog.draws() < 4 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(prog.draws(), 4u) << "the ticker never redrew a phase without updates";
}

TEST(tool_progress, wait_already_over_draws_nothing) {
    std::ostringstream out;
    {
        vsk::progress prog(true, out, std::chrono::hours(1));
        // The end time has already passed, so not even the closing newline may appear.
        prog.start_until("writers writing", std::chrono::steady_clock::now());
    }
    EXPECT_EQ(out.str(), "");
}

} // namespace
