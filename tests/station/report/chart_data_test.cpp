// What the charts draw, made from report data: bins, limits, yields.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>

#include "station/report/chart_data.h"

namespace {

using nlohmann::json;
using station::report::chart_data;

// Wraps the signals under test in a report whose other sections are present but empty, so the
// "references" part of the chart data is the only one with something to draw.
json with_references(const json &refs) {
    return {{"yield", json::array()},
            {"failures_by_cause", json::array()},
            {"reference_signals", refs},
            {"run_durations_ms", json::array()}};
}

// One signal and what its chart must show. A null min or max means there is no limit on that side,
// and null counts leave out the bin-by-bin comparison, so that only the sum of the counts is
// checked. The lines in lines_at are listed in drawing order, lower limit first.
struct ReferenceCase {
    const char *what;
    json min, max;
    json values;
    double start;
    json counts, lines_at;
    long within, below, above;
};

// GoogleTest finds this by the type of its argument when it prints a parameter; without it a
// failure would show the struct's raw bytes.
void PrintTo(const ReferenceCase &c, std::ostream *os) {
    *os << c.what;
}

// In the first case the bins start at -23, -22, -21, -20 and -19. The bin of the upper limit -20
// reaches up to -19, so its line stands at -19, while the lower limit's line stands at -22 itself.
// That leaves -22 and -20 within, -23 below and -19 above.
const ReferenceCase reference_cases[] = {
    // A whole-dBm value at a limit passes: the lines sit on the bins' outer edges.
    {"both limits", -22, -20, {-23, -22, -20, -19}, -23, {1, 1, 0, 1, 1}, {-22, -19}, 2, 1, 1},
    {"max only", nullptr, -25, {-30, -24}, -30, {1, 0, 0, 0, 0, 0, 1}, {-24}, 1, 0, 1},
    {"limits outside the values widen the axis", -60, -10, {-30}, -60, nullptr, {-60, -9}, 1, 0, 0},
    {"no limits", nullptr, nullptr, {-40, -40}, -40, {2}, json::array(), 2, 0, 0},
};

class Reference : public testing::TestWithParam<ReferenceCase> {};

TEST_P(Reference, BinsLimitsAndFigures) {
    const auto &c = GetParam();
    const json ref = {{"name", "ap"}, {"ssid", "ap"}, {"bssid", nullptr},  {"band", "5"},
                      {"min", c.min}, {"max", c.max}, {"values", c.values}};
    // at(0) throws when no chart was made, which fails the case here and not in the comparisons
    // below.
    const json chart = chart_data(with_references(json::array({ref})))["references"].at(0);
    EXPECT_EQ(chart["start"], c.start);
    EXPECT_EQ(chart["width"], 1);
    if (!c.counts.is_null()) {
        EXPECT_EQ(chart["counts"], c.counts);
    }
    // The sum shows a value that was dropped or counted twice, also in the case that gives no
    // counts of its own.
    long sum = 0;
    for (const auto &n : chart["counts"]) {
        sum += n.get<long>();
    }
    EXPECT_EQ(sum, static_cast<long>(c.values.size()));
    // A bin is drawn as outside exactly when all of it lies beyond a limit.
    for (std::size_t i = 0; i < chart["outside"].size(); ++i) {
        // The left edge of bin i, as the bins are 1 wide. With limits -22 and -20 the bin at -23
        // is outside because -23 + 1 <= -22, the bin at -19 because -19 >= -20 + 1, and the bin at
        // -20 is not.
        const double a = c.start + static_cast<double>(i);
        const bool beyond = (c.min.is_number() && a + 1 <= c.min.get<double>()) ||
                            (c.max.is_number() && a >= c.max.get<double>() + 1);
        EXPECT_EQ(chart["outside"][i].get<bool>(), beyond) << "bin " << i;
    }
    // The loop above runs only as far as the "outside" list goes, so a list that is too short
    // would pass without this check.
    EXPECT_EQ(chart["outside"].size(), chart["counts"].size());
    // Starts as an array and not as null, so a chart without lines compares equal to the empty
    // list.
    json at = json::array();
    for (const auto &line : chart["lines"]) {
        at.push_back(line["at"]);
    }
    EXPECT_EQ(at, c.lines_at);
    EXPECT_EQ(chart["figures"]["within"], c.within);
    EXPECT_EQ(chart["figures"]["below"], c.below);
    EXPECT_EQ(chart["figures"]["above"], c.above);
}

// The names use the index because the descriptions hold spaces, which a test name may not.
INSTANTIATE_TEST_SUITE_P(Limits, Reference, testing::ValuesIn(reference_cases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// The signals go in shuffled. Band 2.4 must come before 5 and a null band last, with names in
// order inside each band. The canvas number follows the sorted position, not the position in the
// input.
TEST(ChartData, ReferencesGoByBandThenNameWithTheirOwnCanvases) {
    const auto ref = [](const char *name, const json &band) {
        return json{
            {"name", name}, {"band", band}, {"min", nullptr}, {"max", nullptr}, {"values", {-40}}};
    };
    const json charts =
        chart_data(with_references({ref("z5", "5"), ref("none", nullptr), ref("b24", "2.4"),
                                    ref("a5", "5"), ref("a24", "2.4")}));
    std::string order;
    for (std::size_t i = 0; i < charts["references"].size(); ++i) {
        const json &c = charts["references"][i];
        order += c["name"].get<std::string>() + " ";
        EXPECT_EQ(c["canvas"], "chart-ref-" + std::to_string(i));
    }
    EXPECT_EQ(order, "a24 b24 a5 z5 none ");
}

// The hours are those of all stations together, sorted and without the year, and each station has
// one entry per hour. For st-1 the entry is null at 09:00, where nothing was tested, and at 10:00,
// where it has no row. For st-2, 2 of 3 gives 66.7 and 1 of 8 gives 12.5.
TEST(ChartData, YieldPerStationAndHourWithGapsAsNull) {
    const auto row = [](const char *station, const char *hour, long tested, long passed) {
        return json{{"station", station}, {"hour", hour}, {"tested", tested}, {"passed", passed}};
    };
    const json data = {
        {"yield",
         {row("st-2", "2026-12-24T09:00:00Z", 3, 2), row("st-1", "2026-12-24T08:00:00Z", 4, 4),
          row("st-1", "2026-12-24T09:00:00Z", 0, 0), row("st-2", "2026-12-24T10:00:00Z", 8, 1)}}};
    const json y = chart_data(data)["yield"];
    EXPECT_EQ(y["hours"], json({"12-24 08:00", "12-24 09:00", "12-24 10:00"}));
    // Fatal on a mismatch, since the lines below index both stations.
    ASSERT_EQ(y["stations"].size(), 2U);
    EXPECT_EQ(y["stations"][0]["station"], "st-1");
    EXPECT_EQ(y["stations"][0]["yield"], json({100.0, nullptr, nullptr}));
    EXPECT_EQ(y["stations"][1]["station"], "st-2");
    EXPECT_EQ(y["stations"][1]["yield"], json({nullptr, 66.7, 12.5}));
}

// Sorted, the runs are 5012, 5099, 5230 and 120000. The median is the second of the four, 5099,
// and not the mean of the middle two. The figures stay in milliseconds while the axis is in
// seconds.
TEST(ChartData, TestTimesInSecondsWithTheirFigures) {
    const json data = {{"run_durations_ms", {5012, 5230, 5099, 120000}}};
    const json d = chart_data(data)["durations"];
    EXPECT_EQ(d["unit"], "s");
    long sum = 0;
    for (const auto &n : d["counts"]) {
        sum += n.get<long>();
    }
    EXPECT_EQ(sum, 4);
    EXPECT_EQ(d["labels"].size(), d["counts"].size());
    EXPECT_EQ(d["figures"]["runs"], 4);
    EXPECT_EQ(d["figures"]["median_ms"], 5099);
    EXPECT_EQ(d["figures"]["longest_ms"], 120000);
    // The first bin starts at or below the shortest run, in seconds.
    EXPECT_LE(d["start"].get<double>(), 5.012);
    // Together with the check above: the shortest run lies inside the first bin, so the axis does
    // not begin with empty ones.
    EXPECT_GT(d["start"].get<double>() + d["width"].get<double>(), 5.012);
}

// Ten runs from 5.0 to 5.9 s and one of 120 s. Bins of 0.1 s all the way to 120 s would number
// more than a thousand, so the long run goes into an open-ended bin after the ten usual ones.
TEST(ChartData, TimeOutsGatherInOneLastBin) {
    json ms = json::array();
    for (int i = 0; i < 10; ++i) {
        ms.push_back(5000 + 100 * i);
    }
    ms.push_back(120000);
    const json d = chart_data({{"run_durations_ms", ms}})["durations"];
    EXPECT_EQ(d["labels"].back(), "6.0 and over");
    EXPECT_EQ(d["counts"].back(), 1);
    EXPECT_EQ(d["start"], 5.0);
    // Compared exactly, so the width has to be the double 0.1 itself; a difference such as 5.1 -
    // 5.0 would miss it in the last digits.
    EXPECT_EQ(d["width"], 0.1);
    // The usual runs keep bins of 100 ms: one each.
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(d["counts"][i], 1) << i;
    }
    long sum = 0;
    for (const auto &n : d["counts"]) {
        sum += n.get<long>();
    }
    EXPECT_EQ(sum, 11);
}

// A missing section and a null one both count as empty. A failure with a null cause keeps its row
// and its count of 2, under an empty name.
TEST(ChartData, MissingAndNullFieldsGiveEmptyCharts) {
    const json empty = chart_data(json::object());
    EXPECT_TRUE(empty["causes"].empty());
    EXPECT_TRUE(empty["references"].empty());
    EXPECT_TRUE(empty["yield"]["hours"].empty());
    EXPECT_EQ(empty["durations"]["figures"]["runs"], 0);
    const json nulls = chart_data(
        {{"yield", nullptr}, {"failures_by_cause", {{{"cause", nullptr}, {"count", 2}}}}});
    EXPECT_EQ(nulls["causes"], json::parse(R"([{"cause":"","count":2}])"));
}

} // namespace
