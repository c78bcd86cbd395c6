// The distributions drawn in the report: every value in exactly one bin.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "station/report/histogram.h"

namespace {

using station::report::histogram;
using station::report::summarise;

// The values in "also" stretch the axis but are not counted, as limits do in a chart.
struct Case {
    const char *what;
    std::vector<double> values, also;
    double min_width;
    std::size_t max_bins;
    double start, width;
    std::vector<long> counts;
};

// For 0 and 999 in at most 10 bins, 99.9 per bin is rounded up to 100, and 999 falls into the
// tenth. Of the milliseconds, 5012 and 5099 share the bin from 5000 and 5230 is in the third.
// Without values, "also" is ignored and there are no bins.
const Case cases[] = {
    {"one dBm bins", {-20, -21, -21, -18}, {}, 1, 80, -21, 1, {2, 1, 0, 1}},
    {"limits widen the range", {-20}, {-22, -17}, 1, 80, -22, 1, {0, 0, 1, 0, 0, 0}},
    {"one value", {-30}, {}, 1, 80, -30, 1, {1}},
    {"wide range takes a nice width", {0, 999}, {}, 1, 10, 0, 100, {1, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"milliseconds at least the minimum width",
     {5012, 5230, 5099},
     {},
     100,
     40,
     5000,
     100,
     {2, 0, 1}},
    {"no values", {}, {-70}, 1, 80, 0, 1, {}},
};

TEST(Histogram, Bins) {
    for (const auto &c : cases) {
        const auto h = histogram(c.values, c.also, c.min_width, c.max_bins);
        EXPECT_EQ(h.start, c.start) << c.what;
        EXPECT_EQ(h.width, c.width) << c.what;
        EXPECT_EQ(h.counts, c.counts) << c.what;
        EXPECT_EQ(std::accumulate(h.counts.begin(), h.counts.end(), 0L),
                  static_cast<long>(c.values.size()))
            << c.what;
    }
}

// The values spread over 3000 to 62999, far too wide for 40 bins of 100, so the width has to grow.
// One bin more than asked is allowed, since a start rounded down can add one.
TEST(Histogram, ManyValuesStayWithinTheBinCount) {
    std::vector<double> values;
    for (int i = 0; i < 100000; ++i) {
        values.push_back(3000 + (i * 7919) % 60000);
    }
    const auto h = histogram(values, {}, 100, 40);
    EXPECT_LE(h.counts.size(), 41U);
    EXPECT_EQ(std::accumulate(h.counts.begin(), h.counts.end(), 0L), 100000);
}

// Of ten values the median is the fifth, 5 and not 5.5, and p90 is the ninth. The input is
// unsorted on purpose, and an empty one gives n = 0.
TEST(Summary, NearestRank) {
    const auto s = summarise({5, 1, 4, 2, 3, 10, 9, 8, 7, 6});
    EXPECT_EQ(s.n, 10U);
    EXPECT_EQ(s.min, 1);
    EXPECT_EQ(s.median, 5);
    EXPECT_EQ(s.p90, 9);
    EXPECT_EQ(s.max, 10);
    EXPECT_EQ(summarise({}).n, 0U);
}

} // namespace
