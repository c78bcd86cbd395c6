/*
 * Turns raw values into bins of a round width and into nearest-rank statistics. The width is
 * chosen from the span first, the start is then rounded down to a multiple of it, and the counts
 * follow from both. Points in `also` only widen the range and are not counted.
 */
#include "station/report/histogram.h"

#include <algorithm>
#include <cmath>

namespace station::report {

namespace {

// A span of 37 with min_width 1 and 10 bins wants 3.7: power is 1, and 5 is the first step to
// reach it. min_width must be above 0, or a span of 0 would give a width of 0.
double nice_width(double span, double min_width, std::size_t max_bins) {
    const double wanted =
        std::max(min_width, span / static_cast<double>(std::max<std::size_t>(max_bins, 1)));
    const double power = std::pow(10.0, std::floor(std::log10(wanted)));
    for (const double step : {1.0, 2.0, 5.0, 10.0}) {
        if (step * power >= wanted) {
            return std::max(min_width, step * power);
        }
    }
    return 10 * power;
}

} // namespace

Histogram histogram(const std::vector<double> &values, const std::vector<double> &also,
                    double min_width, std::size_t max_bins) {
    Histogram h;
    h.width = min_width;
    if (values.empty()) {
        return h;
    }
    double lo = *std::min_element(values.begin(), values.end());
    double hi = *std::max_element(values.begin(), values.end());
    for (const double v : also) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    h.width = nice_width(hi - lo, min_width, max_bins);
    // Floor, not truncation, so negative values fall inside too: -73 with width 5 starts at -75.
    h.start = std::floor(lo / h.width) * h.width;
    // The top value opens a bin of its own.
    const auto bins = static_cast<std::size_t>(std::floor((hi - h.start) / h.width)) + 1;
    h.counts.assign(bins, 0);
    for (const double v : values) {
        const auto i = static_cast<std::size_t>(std::floor((v - h.start) / h.width));
        ++h.counts[std::min(i, bins - 1)];
    }
    return h;
}

Summary summarise(std::vector<double> values) {
    Summary s;
    s.n = values.size();
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    const auto rank = [&](double q) {
        // Of 10 values the median is the 5th and p90 the 9th: a value that occurs, not a mean of
        // two.
        const auto r = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        return values[std::clamp<std::size_t>(r, 1, values.size()) - 1];
    };
    s.min = values.front();
    s.max = values.back();
    s.median = rank(0.5);
    s.p90 = rank(0.9);
    return s;
}

} // namespace station::report
