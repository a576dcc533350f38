#include "tools/report.h"

#include <algorithm>
#include <cstdio>

namespace vsk {

std::string fixed(double v, int decimals) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

std::string human_bytes(uint64_t bytes) {
    static const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double v = (double)bytes;
    int u = 0;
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

void text_table::print(std::ostream &out) const {
    std::vector<size_t> widths;
    for (const auto &r : rows_)
        for (size_t i = 0; i < r.size(); i++) {
            if (widths.size() <= i)
                widths.push_back(0);
            widths[i] = std::max(widths[i], r[i].size());
        }
    for (const auto &r : rows_) {
        std::string line;
        for (size_t i = 0; i < r.size(); i++) {
            line += r[i];
            if (i + 1 < r.size())
                line += std::string(widths[i] - r[i].size() + 2, ' ');
        }
        out << line << "\n";
    }
}

} // namespace vsk
