// SPDX-License-Identifier: GPL-2.0
// Base fixture for platform and driver tests: any bug the model reports
// (sleeping in atomic context, lock order, API misuse) fails the running test.
#pragma once

#include <gtest/gtest.h>

#include "platform/model/bugs.h"
#include "platform/model/clock.h"

class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        previous_hook_ = platform_set_bug_hook(fail_on_bug);
        bugs_at_start_ = platform_bug_count();
    }

    void TearDown() override {
        platform_set_bug_hook(previous_hook_);
        platform_set_clock_speed(1.0);
        EXPECT_EQ(platform_bug_count() - bugs_at_start_, expected_bugs_)
            << "the model reported bugs during the test";
    }

    // For tests that provoke a report on purpose.
    void expect_bugs(int n) { expected_bugs_ += n; }
    int bugs_since_start() const { return platform_bug_count() - bugs_at_start_; }

  private:
    static void fail_on_bug(const char *message);

    platform_bug_hook_t previous_hook_ = nullptr;
    int bugs_at_start_ = 0;
    int expected_bugs_ = 0;
};
