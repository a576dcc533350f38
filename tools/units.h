// SPDX-License-Identifier: GPL-2.0
// Sizes and durations as vsk prints them.
#pragma once

#include <cstdint>
#include <string>

namespace vsk {

std::string human_bytes(uint64_t bytes); // "64.0 MiB", "512 B"
std::string human_seconds(double s);     // "1.25 s", "3.1 ms", "42 us"
std::string fixed(double v, int decimals);

} // namespace vsk
