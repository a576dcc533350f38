// SPDX-License-Identifier: GPL-2.0
// Fixture for driver unit tests: the module loaded (see DriverTest), plus a
// helper counting exact log lines from a point of the test on.
#pragma once

#include <string>

#include "support/driver_fixture.h"

#include "driver/common/globals.h"
#include "platform/module.h"
#include "platform/model/modules.h"

class LoadedModuleTest : public DriverTest {
  protected:
    // Number of lines logged since `since` whose text is exactly `text` at `level`.
    static int lines_since(uint64_t since, int level, const std::string &text) {
        int n = 0;
        for (const auto &line : printk_lines_since(since))
            n += line.level == level && line.text == text;
        return n;
    }
};
