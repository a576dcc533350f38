#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "tools/progress.h"

namespace {

// A pseudo-terminal's secondary side, as a terminal on stderr would be.
struct pty {
    int primary = -1, secondary = -1;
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
        vsk::progress prog(false, out);
        prog.start("copying", 100 << 20);
        prog.update(50 << 20);
        prog.finish();
    }
    EXPECT_EQ(out.str(), "");
}

TEST(tool_progress, enabled_redraws_one_line_and_ends_it) {
    std::ostringstream out;
    {
        vsk::progress prog(true, out);
        prog.start("copying /dev/vsk1", 100 << 20);
        prog.update(50 << 20); // within 100 ms of the first draw: not drawn
    }
    std::string s = out.str();
    EXPECT_EQ(s,
              "\rcopying /dev/vsk1: 0 / 100 MiB (0%)\rcopying /dev/vsk1: 100 / 100 MiB (100%)\n");
}

} // namespace
