// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include "platform/processor.h"
#include "platform/model/cpu.h"

namespace {

TEST(cpu_cr0, write_protect_clear_and_restore) {
    cpu_cr0_reset();
    unsigned long cr0 = read_cr0();
    EXPECT_TRUE(cr0 & X86_CR0_WP);
    EXPECT_TRUE(cr0 & X86_CR0_PE);
    EXPECT_TRUE(cr0 & X86_CR0_PG);
    EXPECT_FALSE(cpu_cr0_wp_clear());
    write_cr0(cr0 & ~X86_CR0_WP);
    EXPECT_TRUE(cpu_cr0_wp_clear());
    EXPECT_EQ(read_cr0(), cr0 & ~X86_CR0_WP);
    write_cr0(cr0);
    EXPECT_FALSE(cpu_cr0_wp_clear());
    EXPECT_EQ(cpu_cr0_write_count(), 2);
    EXPECT_EQ(cpu_cr0_wp_clear_count(), 1);
}

} // namespace
