/*
 * Turns each bug message passed to the hook into a non-fatal test failure.
 */
#include "support/platform_fixture.h"

void PlatformTest::fail_on_bug(const char *message) {
    ADD_FAILURE() << "BUG: " << message;
}
