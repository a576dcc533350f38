/*
 * Holds one test that passes as soon as the program links and runs.
 */
#include <gtest/gtest.h>

TEST(driver_build, links) { SUCCEED(); }
