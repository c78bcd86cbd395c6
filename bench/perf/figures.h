// The benchmark's way of printing figures: medians with their spread, and
// plain text tables with a title.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace perf {

struct Stats {
    double median = 0, min = 0, max = 0;
    size_t n = 0;
};

Stats stats(std::vector<double> v);

// A number with `decimals` digits after the point.
std::string fmt(int decimals, double value);

// A TOML basic string, for the station files the drivers write.
std::string toml_string(const std::string &s);

// "median [min, max]", or "-" without values.
std::string cell(const Stats &s, int decimals);

// "not measured", "pass" or "miss".
std::string verdict(bool measured, bool pass);

class Table {
  public:
    explicit Table(std::vector<std::string> head) { rows_.push_back(std::move(head)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void print(const std::string &title) const;

  private:
    std::vector<std::vector<std::string>> rows_;
};

} // namespace perf
