// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/kallsyms.h"
#include "platform/printk.h"
#include "platform/slab.h"
#include "platform/model/kallsyms.h"
#include "platform/model/printk.h"

namespace {

// Checks the printk ring and the kernel-style formatter, from level prefixes and line joining to
// symbol names and truncation. Messages go in through printk or the pr_ helpers and are read back
// as lines with a level, a text and a sequence number. The ring is shared, so the fixture empties
// it before each test. This function is never called: tests register its address as a symbol and
// remove it again when done.
void known_function(void) {}

struct printk_fixture : ::testing::Test {
    void SetUp() override { printk_clear(); }
};

using printk_ring = printk_fixture;
using printk_format = printk_fixture;

TEST_F(printk_ring, levels_are_parsed_and_stripped) {
    struct {
        const char *message;
        int level;
        const char *text;
    } cases[] = {
        {KERN_ERR "vsk: ERROR: bad thing\n", 3, "vsk: ERROR: bad thing"},
        {KERN_WARNING "careful\n", 4, "careful"},
        {KERN_INFO "vsk: INFO: fine", 6, "vsk: INFO: fine"},
        {KERN_DEBUG "noise\n", 7, "noise"},
        {"no level\n", 4, "no level"},
        {KERN_DEFAULT "default\n", 4, "default"},
    };
    for (const auto &c : cases) {
        printk_clear();
        // The prefix arrives through the argument and not the format string, so the level has to
        // be parsed from the finished text. A message with no prefix and one with KERN_DEFAULT
        // both end up at level 4.
        printk("%s", c.message);
        auto lines = printk_lines();
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].level, c.level) << c.text;
        EXPECT_EQ(lines[0].text, c.text);
    }
}

TEST_F(printk_ring, lines_keep_order_and_helpers_find_them) {
    uint64_t start = printk_seq();
    pr_err("%s: ERROR: first %d\n", "vsk", 1);
    pr_info("%s: INFO: second\n", "vsk");
    pr_warn("%s: INFO: third\n", "vsk");
    int n = printk(KERN_INFO "partial ");
    printk(KERN_CONT "line\n");
    // The result counts the 8 characters of "partial " without the level prefix.
    EXPECT_EQ(n, 8);
    auto lines = printk_lines_since(start);
    // Five calls make four lines, because KERN_CONT extends the unfinished one. Sequence numbers
    // count lines too, so the joined line has start + 3.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "vsk: ERROR: first 1");
    EXPECT_EQ(lines[2].level, 4);
    EXPECT_EQ(lines[3].text, "partial line");
    EXPECT_EQ(lines[3].seq, start + 3);
    EXPECT_TRUE(printk_find("second"));
    EXPECT_FALSE(printk_find("fourth"));
    EXPECT_EQ(printk_count("vsk: "), 3);
    EXPECT_EQ(printk_count_exact(3, "vsk: ERROR: first 1"), 1);
    // An exact match needs the level as well as the whole text, so the same words at level 6 are
    // not found.
    EXPECT_EQ(printk_count_exact(6, "vsk: ERROR: first 1"), 0);
    EXPECT_NE(printk_dump().find("<6>vsk: INFO: second\n"), std::string::npos);
}

TEST_F(printk_ring, ring_is_bounded) {
    for (int i = 0; i < 65536 + 10; i++)
        printk(KERN_INFO "line %d\n", i);
    auto lines = printk_lines();
    ASSERT_EQ(lines.size(), 65536u);
    EXPECT_EQ(lines.front().text, "line 10");
}

TEST_F(printk_format, ps_names_the_symbol_containing_the_address) {
    kallsyms_add_function("known_function", known_function, 64);
    unsigned long entry = (unsigned long)(void *)known_function;
    char buf[256] = {};
    // The symbol is 64 (0x40) bytes long, so entry + 17 prints as +0x11/0x40. entry + 64 is one
    // past its end and falls back to a plain hex address.
    struct {
        unsigned long addr;
        const char *fmt;
        std::string expected;
    } cases[] = {
        {entry, "%ps", "known_function"},
        {entry + 17, "%ps", "known_function"},
        {entry + 17, "%pS", "known_function+0x11/0x40"},
        {entry + 64, "%ps", "0x" + (std::stringstream() << std::hex << entry + 64).str()},
        {0x1234, "[%ps]", "[0x1234]"},
        {0x1234, "%px", "0000000000001234"},
    };
    for (const auto &c : cases) {
        int n = scnprintf(buf, sizeof(buf), c.fmt, (void *)c.addr);
        EXPECT_EQ(std::string(buf), c.expected) << c.fmt;
        EXPECT_EQ(n, (int)c.expected.size());
    }
    EXPECT_EQ(kallsyms_lookup_name("known_function"), entry);
    kallsyms_remove("known_function");
    sprint_symbol_no_offset(buf, entry);
    // With the symbol removed, the same address prints as a number starting with 0x.
    EXPECT_EQ(buf[0], '0');
}

TEST_F(printk_format, printf_conversions_match_the_host) {
    char buf[128];
    const char *volatile null_text = nullptr; // hidden from the format checker
    // The %*d conversion takes two arguments, width 4 and value 3, which gives three spaces and a
    // 3.
    scnprintf(buf, sizeof(buf), "%d|%5u|%-4x|%llu|%lld|%zu|%c|%.3s|%*d|%s|%%|%02hhx|%.2f", -7, 42u,
              0xabu, 18446744073709551615ull, -1ll, (size_t)9, 'z', "abcdef", 4, 3, null_text,
              (unsigned char)0x5, 1.5);
    EXPECT_STREQ(buf, "-7|   42|ab  |18446744073709551615|-1|9|z|abc|   3|(null)|%|05|1.50");
}

TEST_F(printk_format, truncation_semantics) {
    char buf[8];
    // Eight bytes hold seven characters and the terminator. scnprintf returns the 7 stored, while
    // kernel_snprintf returns the 10 that the full text needed.
    EXPECT_EQ(scnprintf(buf, sizeof(buf), "%s", "0123456789"), 7);
    EXPECT_STREQ(buf, "0123456");
    EXPECT_EQ(kernel_snprintf(buf, sizeof(buf), "%s", "0123456789"), 10);
    // With size 0 there is no room even for a terminator, and the count is 0.
    EXPECT_EQ(scnprintf(buf, 0, "x"), 0);
    char *p = kasprintf(GFP_KERNEL, "%s-%d", "vsk", 3);
    EXPECT_STREQ(p, "vsk-3");
    kfree(p);
}

TEST_F(printk_format, printk_formats_ps) {
    kallsyms_add_function("known_function", known_function);
    printk(KERN_ERR "%s: ERROR: invalid fn (%ps)\n", "vsk", (void *)known_function);
    EXPECT_EQ(printk_count_exact(3, "vsk: ERROR: invalid fn (known_function)"), 1);
    kallsyms_remove("known_function");
}

} // namespace
