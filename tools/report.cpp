// SPDX-License-Identifier: GPL-2.0
#include "tools/report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tools/cli.h"

namespace vsk {

// Turns results into text for people and into JSON fields for programs. The table collects rows
// first and measures them at print time, since a column's width depends on every row. The shutdown
// report has a text and a JSON form fed from the same values, and in JSON an empty text becomes
// null through text_or_null.
std::string coarse_seconds(double s) {
    return s > 0 ? human_seconds(s) : "< 4 ms";
}

void text_table::print(std::ostream &out) const {
    std::vector<size_t> widths;
    for (const auto &r : rows_)
        for (size_t i = 0; i < r.size(); i++) {
            // Rows may differ in length, so the widths grow as longer rows turn up.
            if (widths.size() <= i)
                widths.push_back(0);
            widths[i] = std::max(widths[i], r[i].size());
        }
    for (const auto &r : rows_) {
        std::string line;
        for (size_t i = 0; i < r.size(); i++) {
            line += r[i];
            // The last cell of a row gets no padding, which keeps trailing blanks out of the line;
            // the others get two spaces beyond the widest cell.
            if (i + 1 < r.size())
                line += std::string(widths[i] - r[i].size() + 2, ' ');
        }
        out << line << "\n";
    }
}

void print_shutdown(const machine::shutdown_report &m, const std::string &error,
                    std::ostream &out) {
    // A failed unload is reported ahead of the leaks, which are then not shown.
    out << "unload and leak check: "
        << (!m.unloaded       ? "NOT UNLOADED"
            : m.leaks.empty() ? "no leaks"
                              : "LEAKS:\n" + m.leaks)
        << "\nmodel bug reports: " << m.bug_reports << "\n";
    if (!m.error.empty())
        out << "machine error: " << m.error << "\n";
    if (!error.empty())
        out << "error: " << error << "\n";
}

void add_shutdown_json(const machine::shutdown_report &m, const std::string &error,
                       nlohmann::json &j) {
    // The report opens with the number of allocations left behind.
    j["unloaded"] = m.unloaded;
    // Parsing stops at the first character that is not a digit, so the text after the number does
    // no harm; a report that opens with no number gives 0.
    j["leaks"] = m.leaks.empty() ? 0 : strtoull(m.leaks.c_str(), nullptr, 10);
    j["leak_report"] = text_or_null(m.leaks);
    j["model_bug_reports"] = m.bug_reports;
    j["machine_error"] = text_or_null(m.error);
    j["error"] = text_or_null(error);
}

nlohmann::json report_head(const char *command) {
    return {{"command", command}, {"tool_version", tool_version}};
}

nlohmann::json text_or_null(const std::string &text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// 0 gives 0.004 and 0.012 gives null, so a reader can tell a duration too short to measure from a
// measured one.
nlohmann::json below_tick(double s) {
    return s > 0 ? nlohmann::json(nullptr) : nlohmann::json(freeze_clock_tick);
}

} // namespace vsk
