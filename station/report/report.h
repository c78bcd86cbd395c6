// The report of the day: one HTML file that opens without a network, made
// from the storage's report data, with Chart.js put into it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace station::report {

// Debian's libjs-chart.js, read when a report is written.
constexpr const char *chartjs_path = "/usr/share/javascript/chart.js/chart.min.js";

// The page for `data` (the shape of Storage::report_data). `chartjs` is the
// library's source, put into the page whole; `generated` is shown as the
// time the report was made.
std::string render_page(const nlohmann::json &data, const std::string &chartjs,
                        const std::string &generated);

} // namespace station::report
