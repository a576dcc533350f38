// Formatting of vsk's reports: sizes, durations and a plain aligned table.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vsk {

std::string human_bytes(uint64_t bytes); // "64.0 MiB", "512 B"
std::string human_seconds(double s);     // "1.25 s", "3.1 ms", "42 us"
std::string fixed(double v, int decimals);

// Rows of cells, printed with every column padded to its widest cell.
class text_table {
  public:
    void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
    void print(std::ostream &out) const;

  private:
    std::vector<std::vector<std::string>> rows_;
};

} // namespace vsk
