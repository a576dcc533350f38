// Fixture for driver unit tests: a fresh platform with the module loaded, and
// a leak check of everything the test allocated once the module is unloaded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/platform_fixture.h"

#include "driver/control/globals.h"
#include "platform/module.h"
#include "platform/model/memory.h"
#include "platform/model/modules.h"
#include "platform/model/printk.h"

class LoadedModuleTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        before_ = memory_snapshot();
        ASSERT_EQ(load_module(THIS_MODULE), 0);
    }

    void TearDown() override {
        memory_fail_clear();
        EXPECT_EQ(unload_module(THIS_MODULE), 0);
        EXPECT_EQ(memory_leaks_since(before_), "");
        PlatformTest::TearDown();
    }

    // Number of lines logged since `since` whose text is exactly `text` at `level`.
    static int lines_since(uint64_t since, int level, const std::string &text) {
        int n = 0;
        for (const auto &line : printk_lines_since(since))
            n += line.level == level && line.text == text;
        return n;
    }

    memory_state before_;
};
