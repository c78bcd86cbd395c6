// The report of the day: one HTML file that opens without a network, made
// from the storage's report data, with Chart.js put into it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace station::report {

// Debian's libjs-chart.js, read when a report is written.
constexpr const char *chartjs_path = "/usr/share/javascript/chart.js/chart.min.js";

// The page is written in three parts, the DUTs' data block (lines.h)
// between them: the markup before it, with the window's summaries (gather())
// and `generated` shown as the time the report was made; and the scripts
// after it, `chartjs` being the library's source, put into the page whole.
std::string page_head(const nlohmann::json &summary, const std::string &generated);
std::string page_tail(const std::string &chartjs);

// The whole page for data held at once: gather()'s summaries and "duts"
// (each_dut's lines), "details" ({dut: [attempt_detail()]}), "base_ms" and
// "undetailed", each optional.
std::string render_page(const nlohmann::json &data, const std::string &chartjs,
                        const std::string &generated);

} // namespace station::report
