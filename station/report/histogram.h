// Distributions of the report: bins and a few order statistics, made here so
// the page carries counts, not every value of the day.
#pragma once

#include <cstddef>
#include <vector>

namespace station::report {

// Bin i holds the values in [start + i * width, start + (i + 1) * width).
struct Histogram {
    double start = 0;
    double width = 1;
    std::vector<long> counts;
};

// Bins of a "nice" width (1, 2 or 5 times a power of ten, at least
// `min_width`), aligned to it, covering every value and the points in
// `also` (such as limits), at most about `max_bins` of them.
Histogram histogram(const std::vector<double> &values, const std::vector<double> &also,
                    double min_width, std::size_t max_bins);

struct Summary {
    std::size_t n = 0;
    double min = 0, median = 0, p90 = 0, max = 0;
};

// Order statistics (nearest rank); all zero when there are no values.
Summary summarise(std::vector<double> values);

} // namespace station::report
