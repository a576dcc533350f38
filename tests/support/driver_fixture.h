// SPDX-License-Identifier: GPL-2.0
// Fixture for driver tests: a loaded module, a control device node, and
// checks at the end that unloading leaves no allocation and no device behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/model/memory.h"
#include "platform/model/printk.h"
#include "support/platform_fixture.h"

#include "driver/common/globals.h"

extern struct module __this_module;

#define VSK_CONTROL_NODE "/dev/vskctl"

class DriverTest : public PlatformTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Lines logged since the fixture started, as "<level>text".
    std::vector<std::string> log_since_start() const;
    // Number of lines since the start equal to text at level.
    int log_count(int level, const std::string &text) const;
    void expect_log(int level, const std::string &text) const;

    int open_control() const; // an fd of the control device in the calling process
    long ioctl_control(unsigned int cmd, void *arg) const; // open, ioctl, close

    bool load_on_setup_ = true;
    bool loaded_ = false;
    uint64_t log_start_ = 0;
    memory_state memory_at_start_;
};
