// SPDX-License-Identifier: GPL-2.0
// How vsk reports what went wrong: a usage error (bad arguments, a file that
// cannot be read, an image too small for what it claims to hold) exits with
// status 2; a failure of the machine, the driver or a verification with 1.
#pragma once

#include <stdexcept>
#include <string>

namespace vsk {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct run_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

} // namespace vsk
