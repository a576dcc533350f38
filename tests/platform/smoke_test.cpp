/*
 * Checks that a test begins outside interrupt context, with interrupts enabled.
 */
#include <gtest/gtest.h>

#include "platform/context.h"

TEST(platform_context, starts_in_process_context) {
    EXPECT_FALSE(in_interrupt());
    EXPECT_FALSE(irqs_disabled());
}
