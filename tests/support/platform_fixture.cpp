// SPDX-License-Identifier: GPL-2.0
#include "support/platform_fixture.h"

// Turns each bug reported through the hook into a test failure.
void PlatformTest::fail_on_bug(const char *message) {
    ADD_FAILURE() << "BUG: " << message;
}
