// The page's markup for hostile and for empty report data, read as text (the
// browser test reads it as a browser does).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "station/report/report.h"
#include "station/storage/figures.h"

namespace {

using nlohmann::json;
using station::report::render_page;

// A stand-in for the library that holds what a library's strings may hold.
const char *const library = "window.Chart = function () {}; var s = '</script><!--';";

// The search goes on one character after each match, so overlapping matches count too.
std::size_t occurrences(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

const char *const hostile = "<img src=x onerror=\"window.__pwned='station'\">";

// Report data as gather() makes it, with a board's and a station's texts
// that try to end the page's script or add markup.
json data_of(const std::string &station) {
    json figures = station::figures_json(station::Figures{2, 2, 1, 1, 0, 1, 0, 0});
    json row = figures;
    row["station"] = station;
    return {
        {"window",
         {{"since", "2026-12-24 00:00:00"},
          {"until", "2026-12-25 00:00:00"},
          {"station", station},
          {"zone", "Europe/Berlin"},
          {"heading", "Thursday 24 December 2026"}}},
        {"figures", {{"total", figures}, {"stations", {row}}, {"hours", json::array()}}},
        {"causes",
         {{{"station", station}, {"outcome", "FAIL"}, {"cause", "</script><!--"}, {"count", 1}}}},
        {"signals", json::array()},
        {"durations", json::array()},
        {"duts",
         {{{"dut", "SN-1</script>"},
           {"station", station},
           {"slot", "b01"},
           {"attempts", 1},
           {"first", "FAIL"},
           {"final", "FAIL"},
           {"cause", "<b>x</b>"},
           {"start", "2026-12-24T00:00:10.000Z"},
           {"last_start", "2026-12-24T00:00:10.000Z"},
           {"duration_ms", 900}}}},
        {"base_ms", 1798070400000},
        {"details",
         {{"SN-1</script>",
           {{{"run_id", "r1"}, {"log", "</script><script>window.__pwned='log'</script>"}}}}}},
        {"undetailed", 0}};
}

TEST(Page, HostileTextsStayText) {
    const std::string page = render_page(data_of(hostile), library, "2026-12-24 22:00:00");
    // The JSON block, the library and the page's own script: nothing more opens or closes.
    EXPECT_EQ(occurrences(page, "<script"), 3U);
    EXPECT_EQ(occurrences(page, "</script"), 3U);
    EXPECT_EQ(occurrences(page, "<!--"), 0U);
    for (const char *markup : {"<img", "<b>", "onerror=\""}) {
        EXPECT_EQ(page.find(markup), std::string::npos) << markup;
    }
    EXPECT_NE(page.find("&lt;img src=x onerror=&quot;window.__pwned=&#39;station&#39;&quot;&gt;"),
              std::string::npos);
}

TEST(Page, TheFirstScreenIsTheFiguresAndTheDataBlockIsTheData) {
    const json data = data_of("st-1");
    const std::string page = render_page(data, library, "now");
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const auto from = page.find(open);
    ASSERT_NE(from, std::string::npos);
    const auto to = page.find("</script>", from);
    const json block = json::parse(page.substr(from + open.size(), to - from - open.size()));
    for (const char *part : {"window", "figures", "causes", "signals", "durations"})
        EXPECT_EQ(block["summary"][part], data[part]) << part;
    // The DUT's line: its serial whole, its station and outcomes by the
    // tables, its start ten seconds after the window's, and its attempt.
    EXPECT_EQ(block["duts"],
              json::parse(R"([[0, "SN-1</script>", 0, 0, 10, 900, 1, 0, 0, 0, null]])"));
    EXPECT_EQ(block["tables"]["stations"], json({"st-1"}));
    EXPECT_EQ(block["tables"]["outcomes"], json({"FAIL"}));
    EXPECT_EQ(block["tables"]["causes"], json({"<b>x</b>"}));
    EXPECT_EQ(block["base_ms"], 1798070400000);
    ASSERT_EQ(block["details"].size(), 1U);
    EXPECT_EQ(block["details"][0][0], 0);
    EXPECT_EQ(block["details"][0][1], "r1");
    EXPECT_NE(page.find("Line report <span id=\"day\">Thursday 24 December 2026</span>"),
              std::string::npos);
    EXPECT_NE(page.find("times in Europe/Berlin"), std::string::npos);
    // Per station and in total: DUTs, the two yields, retests, errors.
    EXPECT_EQ(occurrences(page, "data-figure=\"yield\">50.0 %</td>"), 2U);
    EXPECT_EQ(occurrences(page, "data-figure=\"first_pass_yield\">50.0 %</td>"), 2U);
    for (const char *id :
         {"chart-yield", "chart-causes", "chart-errors", "chart-durations", "signal-charts",
          "dut-table", "f-station", "f-outcome", "f-cause", "f-serial"}) {
        EXPECT_EQ(occurrences(page, std::string("id=\"") + id + "\""), 1U) << id;
    }
}

// No record in the window, or data with nothing at all: no yield is shown
// as such, never as a number.
TEST(Page, AnEmptyWindowShowsNoYield) {
    json data = data_of("st-1");
    data["figures"] = {{"total", station::figures_json({})},
                       {"stations", json::array()},
                       {"hours", json::array()}};
    for (const json &d : {data, json::object()}) {
        const std::string page = render_page(d, library, "now");
        EXPECT_NE(page.find("data-figure=\"yield\">-</td>"), std::string::npos);
        EXPECT_NE(page.find("data-figure=\"tested\">0</td>"), std::string::npos);
        EXPECT_EQ(page.find("NaN"), std::string::npos);
        EXPECT_EQ(page.find("nan"), std::string::npos);
    }
}

} // namespace
