// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include "support/user_pages.h"

#include <sys/mman.h>

#include <cstring>

#include "platform/uaccess.h"
#include "platform/model/bugs.h"
#include "platform/model/context_testing.h"

namespace {

// Checks copies to and from user memory around three adjoining pages: writable, then inaccessible,
// then read-only. A range that starts a known distance below the inaccessible page must stop after
// exactly that many bytes. The copy and clear calls return the number of bytes left undone, while
// the single-value and string calls report a bad address as -EFAULT.
TEST(uaccess_copy, copy_to_user_counts_bytes_not_copied) {
    user_pages mem;
    char src[300];
    memset(src, 'k', sizeof(src));
    struct {
        long offset; // from the start of the inaccessible page
        unsigned long n;
        unsigned long not_copied;
    } cases[] = {
        {-300, 300, 0},        // all in the writable page
        {-100, 300, 200},      // straddles into the inaccessible page
        {0, 300, 300},         // entirely inaccessible
        {PAGE_SIZE, 300, 300}, // read-only page
    };
    for (const auto &c : cases) {
        memset(mem.rw(), 'u', PAGE_SIZE);
        char *to = mem.none() + c.offset;
        EXPECT_EQ(copy_to_user(to, src, c.n), c.not_copied) << c.offset;
        unsigned long copied = c.n - c.not_copied;
        // Only the negative offsets have a copied part. At -100, 300 - 200 leaves 100 bytes, so
        // to[99] is the last byte of the writable page.
        if (c.offset < 0) {
            EXPECT_EQ(to[copied - 1], 'k');
            EXPECT_EQ(memcmp(to, src, copied), 0);
        }
    }
}

TEST(uaccess_copy, copy_from_user_copies_prefix_and_zeroes_rest) {
    user_pages mem;
    char dst[300];
    // The filler is neither 'u' nor 0, so a zero tail shows that the copy cleared it.
    memset(dst, 'x', sizeof(dst));
    EXPECT_EQ(copy_from_user(dst, mem.none() - 100, 300), 200u);
    for (int i = 0; i < 100; i++)
        ASSERT_EQ(dst[i], 'u') << i;
    for (int i = 100; i < 300; i++)
        ASSERT_EQ(dst[i], 0) << i;
    EXPECT_EQ(copy_from_user(dst, mem.ro(), 300), 0u); // read-only is readable
    EXPECT_EQ(copy_from_user(dst, nullptr, 8), 8u);
}

TEST(uaccess_copy, long_copy_across_many_pages) {
    const size_t len = 40 * PAGE_SIZE + 123;
    char *user =
        (char *)mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    std::vector<char> src(len), back(len);
    for (size_t i = 0; i < len; i++)
        src[i] = (char)(i * 7);
    EXPECT_EQ(copy_to_user(user + 5, src.data(), len - 5), 0u);
    EXPECT_EQ(copy_from_user(back.data(), user + 5, len - 5), 0u);
    EXPECT_EQ(memcmp(src.data(), back.data(), len - 5), 0);
    munmap(user, len);
}

TEST(uaccess_copy, clear_user_and_get_put_user) {
    user_pages mem;
    // Ten of the 20 bytes lie below the boundary; [-1] is the last one cleared and [-11] the
    // untouched byte just before the range.
    EXPECT_EQ(clear_user(mem.none() - 10, 20), 10u);
    EXPECT_EQ(mem.none()[-1], 0);
    EXPECT_EQ(mem.none()[-11], 'u');
    u64 *slot = (u64 *)mem.rw();
    EXPECT_EQ(put_user((u64)0x1122334455667788ull, slot), 0);
    u64 value = 0;
    EXPECT_EQ(get_user(value, slot), 0);
    EXPECT_EQ(value, 0x1122334455667788ull);
    // value still holds the number read above, so the 0 below shows that a failed get_user
    // overwrites it.
    EXPECT_EQ(get_user(value, (u64 *)mem.none()), -EFAULT);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(put_user(value, (u64 *)mem.ro()), -EFAULT);
}

TEST(uaccess_copy, strncpy_from_user_stops_at_nul_or_fault) {
    user_pages mem;
    char *s = mem.none() - 6;
    memcpy(s, "hello", 6);
    char dst[32];
    EXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), 5);
    EXPECT_STREQ(dst, "hello");
    memcpy(s, "hellox", 6); // no NUL before the inaccessible page
    EXPECT_EQ(strncpy_from_user(dst, s, sizeof(dst)), -EFAULT);
    // The limit of 4 ends the copy before the inaccessible page, so the missing NUL does not
    // matter.
    EXPECT_EQ(strncpy_from_user(dst, s, 4), 4);
}

TEST(uaccess_copy, user_copy_in_interrupt_context_is_reported) {
    char buf[8], user[8] = {};
    int bugs = platform_bug_count();
    {
        // The scope restores the context before the count is read.
        scoped_irq_context irq;
        copy_from_user(buf, user, sizeof(buf));
    }
    EXPECT_EQ(platform_bug_count(), bugs + 1);
}

} // namespace
