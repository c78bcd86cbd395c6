/*
 * Builds the JSON that the page's charts draw, so that binning, rounding and labels are settled
 * here. chart_data reads each list of the report data, puts the references in band order and hands
 * the parts to one builder per chart. The signal and duration charts share a path: numbers filters
 * the values, histogram bins them, summarise gives the figures and bins_json writes the labels and
 * counts. Lists missing from the data are treated as empty.
 */
#include "station/report/chart_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "station/report/fields.h"
#include "station/report/histogram.h"

namespace station::report {

using nlohmann::json;

namespace {

// Signals are whole dBm, at most this many bins wide.
constexpr std::size_t signal_bins = 80;
// Passed to histogram together with a least width of 100 ms.
constexpr std::size_t duration_bins = 40;

// Entries that are not numbers are dropped, so the figures made from the result count only usable
// values.
std::vector<double> numbers(const json &array) {
    std::vector<double> out;
    if (array.is_array()) {
        out.reserve(array.size());
        for (const auto &v : array) {
            if (v.is_number()) {
                out.push_back(v.get<double>());
            }
        }
    }
    return out;
}

// label_scale changes the unit of labels, start and width, not the counts. A bin from 100 with
// width 100, scale 0.001 and one decimal reads "0.1 to 0.2"; an unscaled bin of width 1 holds one
// whole value and is labelled with that alone.
json bins_json(const Histogram &h, int decimals, double label_scale) {
    json labels = json::array();
    for (std::size_t i = 0; i < h.counts.size(); ++i) {
        const double a = (h.start + static_cast<double>(i) * h.width) * label_scale;
        labels.push_back(h.width == 1 && label_scale == 1
                             ? number(a, decimals)
                             : number(a, decimals) + " to " +
                                   number(a + h.width * label_scale, decimals));
    }
    return {{"labels", labels},
            {"counts", h.counts},
            {"start", h.start * label_scale},
            {"width", h.width * label_scale}};
}

// Every station gets one value per hour in the shared hour list, so the arrays line up by index.
// Rows with the same station and hour are added together. The set sorts hours as text, which is
// also time order for ISO times of one form.
json yield_chart(const json &rows) {
    std::set<std::string> hours;
    std::map<std::string, std::map<std::string, std::pair<long, long>>> by_station;
    for (const auto &r : rows) {
        const std::string hour = text_of(r, "hour");
        hours.insert(hour);
        auto &cell = by_station[text_of(r, "station")][hour];
        cell.first += count_of(r, "passed");
        cell.second += count_of(r, "tested");
    }
    json labels = json::array();
    for (const auto &h : hours) {
        // "2026-12-24T20:00:00Z" as "12-24 20:00"
        labels.push_back(h.size() >= 16 ? h.substr(5, 5) + " " + h.substr(11, 5) : h);
    }
    json stations = json::array();
    for (const auto &[station, cells] : by_station) {
        json yields = json::array();
        for (const auto &h : hours) {
            const auto it = cells.find(h);
            // Null marks an hour without tested boards, which is different from a yield of 0.
            if (it == cells.end() || it->second.second == 0) {
                yields.push_back(nullptr);
            } else {
                const double y = 100.0 * static_cast<double>(it->second.first) /
                                 static_cast<double>(it->second.second);
                // Rounded to one decimal: 2 passed of 3 gives 66.7.
                yields.push_back(std::round(y * 10) / 10);
            }
        }
        stations.push_back({{"station", station}, {"yield", yields}});
    }
    return {{"hours", labels}, {"stations", stations}};
}

json reference_chart(const json &ref, std::size_t n) {
    const std::vector<double> values = numbers(ref.value("values", json::array()));
    // The key is tested first because operator[] on a const object must not be given a missing
    // key. The conditional makes a copy, and binding it to the reference keeps it alive to the end
    // of the function.
    const json &lo = ref.contains("min") ? ref["min"] : json();
    const json &hi = ref.contains("max") ? ref["max"] : json();
    // A whole-dBm value v passes when min <= v <= max: the limits are the
    // edges min and max + 1 of the bins.
    std::vector<double> edges;
    json lines = json::array();
    if (lo.is_number()) {
        edges.push_back(lo.get<double>());
        lines.push_back(
            {{"at", lo.get<double>()}, {"label", "min " + number(lo.get<double>(), 0) + " dBm"}});
    }
    if (hi.is_number()) {
        // With max -50 the edge is -49, so a signal of -50, which still passes, lies on the inner
        // side of the line.
        edges.push_back(hi.get<double>() + 1);
        lines.push_back({{"at", hi.get<double>() + 1},
                         {"label", "max " + number(hi.get<double>(), 0) + " dBm"}});
    }
    const Histogram h = histogram(values, edges, 1, signal_bins);
    json chart = bins_json(h, 0, 1);
    json outside = json::array();
    for (std::size_t i = 0; i < h.counts.size(); ++i) {
        const double a = h.start + static_cast<double>(i) * h.width;
        // Marks a bin only when all of it lies beyond a limit. With min -70 and width 1, the bin
        // starting at -71 is outside and the one starting at -70 is not.
        outside.push_back((lo.is_number() && a + h.width <= lo.get<double>()) ||
                          (hi.is_number() && a >= hi.get<double>() + 1));
    }
    // Counted from the values themselves rather than the bins, so these figures hold for any bin
    // width. With 100 measured, 3 below and 2 above, 95 are within.
    long below = 0, above = 0;
    for (const double v : values) {
        below += lo.is_number() && v < lo.get<double>() ? 1 : 0;
        above += hi.is_number() && v > hi.get<double>() ? 1 : 0;
    }
    const Summary s = summarise(values);
    chart["canvas"] = "chart-ref-" + std::to_string(n);
    chart["name"] = text_of(ref, "name");
    chart["band"] = ref.contains("band") ? ref["band"] : json();
    chart["min"] = lo;
    chart["max"] = hi;
    chart["unit"] = "dBm";
    chart["outside"] = outside;
    chart["lines"] = lines;
    chart["figures"] = {{"measured", s.n},    {"within", static_cast<long>(s.n) - below - above},
                        {"below", below},     {"above", above},
                        {"median", s.median}, {"lowest", s.min},
                        {"highest", s.max}};
    return chart;
}

json durations_chart(const json &durations) {
    const std::vector<double> ms = numbers(durations);
    const Summary s = summarise(ms);
    // A few time-outs would squeeze the day's runs into a bin or two: the
    // bins reach to about twice the 90th percentile, longer runs gather in
    // one last bin of their own.
    const double cut = 2 * s.p90;
    // These values only set the scale. With a 90th percentile of 1500 ms the cut is 3000 ms, so a
    // run of 9000 ms does not stretch the bins but is still counted below.
    std::vector<double> usual;
    for (const double v : ms) {
        if (v <= cut) {
            usual.push_back(v);
        }
    }
    // Bins of at least 100 ms, drawn in seconds.
    Histogram h = histogram(usual, {}, 100, duration_bins);
    const double end = h.start + static_cast<double>(h.counts.size()) * h.width;
    long over = 0;
    // The bins are emptied and filled again from all runs. A run above the cut but before the end
    // of the last bin then lands in its proper bin, and none is counted twice.
    h.counts.assign(h.counts.size(), 0);
    for (const double v : ms) {
        if (v >= end) {
            ++over;
        } else {
            // Needs v at or above h.start, or the index would be negative. With start 0 and width
            // 100, 250 ms goes to bin 2.
            ++h.counts[static_cast<std::size_t>(std::floor((v - h.start) / h.width))];
        }
    }
    json chart = bins_json(h, 1, 0.001);
    if (over > 0) {
        // Added after bins_json, so labels and counts grow by one together while start and width
        // still describe the regular bins only.
        chart["labels"].push_back(number(end / 1000, 1) + " and over");
        chart["counts"].push_back(over);
    }
    chart["canvas"] = "chart-durations";
    chart["unit"] = "s";
    chart["outside"] = json::array();
    chart["lines"] = json::array();
    chart["figures"] = {
        {"runs", s.n}, {"median_ms", s.median}, {"p90_ms", s.p90}, {"longest_ms", s.max}};
    return chart;
}

} // namespace

json chart_data(const json &data) {
    json causes = json::array();
    for (const auto &c : data.value("failures_by_cause", json::array())) {
        causes.push_back({{"cause", text_of(c, "cause")}, {"count", count_of(c, "count")}});
    }
    std::vector<json> refs;
    for (const auto &ref : data.value("reference_signals", json::array())) {
        refs.push_back(ref);
    }
    // Sorted before the charts are numbered, so the canvas ids follow the sorted order; references
    // equal in band and name keep their order in the data.
    std::stable_sort(refs.begin(), refs.end(), band_order);
    json references = json::array();
    for (const auto &ref : refs) {
        // The size before the push is the chart's index, so the first canvas is "chart-ref-0".
        references.push_back(reference_chart(ref, references.size()));
    }
    return {{"yield", yield_chart(data.value("yield", json::array()))},
            {"causes", causes},
            {"references", references},
            {"durations", durations_chart(data.value("run_durations_ms", json::array()))}};
}

} // namespace station::report
