// SPDX-License-Identifier: GPL-2.0
// Formatting of vsk's reports: sizes, durations and a plain aligned table.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine/machine.h"
#include "tools/units.h"

namespace vsk {

// The tick of the driver's coarse clock, which times the freeze: a duration
// below it reads as 0.
inline constexpr double freeze_clock_tick = 0.004;
// A duration the driver measured with the coarse clock: 0 reads as "< 4 ms".
std::string coarse_seconds(double s);

// Rows of cells, printed with every column padded to its widest cell.
class text_table {
  public:
    void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    void print(std::ostream &out) const;

  private:
    std::vector<std::vector<std::string>> rows_;
};

// The lines on the unload, leaks, model bug reports and an early error, and
// the same as JSON fields (docs/json-reports.md).
void print_shutdown(const machine::shutdown_report &m, const std::string &error, std::ostream &out);
void add_shutdown_json(const machine::shutdown_report &m, const std::string &error,
                       nlohmann::json &j);

// The fields every JSON report starts with: the command and the tool's version.
nlohmann::json report_head(const char *command);
// text, or null when it is empty.
nlohmann::json text_or_null(const std::string &text);
// A coarse-clock duration's "_below" field: the tick when s is below it, else null.
nlohmann::json below_tick(double s);

} // namespace vsk
