// SPDX-License-Identifier: GPL-2.0
#include "tools/units.h"

#include <cstdio>

namespace vsk {

// Formats numbers for people: human_bytes and human_seconds pick a unit and leave the rounding to
// fixed, so 1536 bytes read 1.5 KiB.
std::string fixed(double v, int decimals) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

std::string human_bytes(uint64_t bytes) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = (double)bytes;
    int u = 0;
    // Stops at TiB, the table's last entry; larger sizes show as more TiB.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        u++;
    }
    return u == 0 ? std::to_string(bytes) + " B" : fixed(v, 1) + " " + units[u];
}

std::string human_seconds(double s) {
    if (s >= 1)
        return fixed(s, 2) + " s";
    if (s >= 1e-3)
        return fixed(s * 1e3, 2) + " ms";
    return fixed(s * 1e6, 0) + " us";
}

} // namespace vsk
