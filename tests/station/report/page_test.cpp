// The page's markup for hostile and for empty report data, read as text (the
// browser test reads it as a browser does).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "station/report/chart_data.h"
#include "station/report/file.h"
#include "station/report/report.h"

namespace {

using nlohmann::json;
using station::report::chart_data;
using station::report::read_file;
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

// MERROW_REPORT_FIXTURE must be set to the path of a JSON report, as getenv returns null
// otherwise.
json fixture() {
    return json::parse(read_file(std::getenv("MERROW_REPORT_FIXTURE")));
}

TEST(Page, HostileTextsStayText) {
    const std::string page = render_page(fixture(), library, "2026-12-24T21:00:00Z");
    // The JSON block, the library and the page's own script: nothing more opens or closes.
    EXPECT_EQ(occurrences(page, "<script"), 3U);
    EXPECT_EQ(occurrences(page, "</script"), 3U);
    EXPECT_EQ(occurrences(page, "<!--"), 0U);
    // The last one ends in a raw quote: the escaped text still holds onerror=, but followed by
    // &quot;.
    for (const char *markup : {"<img", "<b>", "onerror=\""}) {
        EXPECT_EQ(page.find(markup), std::string::npos) << markup;
    }
    // The text must be there in its escaped form, so a page that simply dropped it would fail.
    EXPECT_NE(page.find("&lt;img src=x onerror=&quot;window.__pwned=&#39;cause&#39;&quot;&gt;"),
              std::string::npos);
}

TEST(Page, ItsDataBlockIsTheChartData) {
    const json data = fixture();
    const std::string page = render_page(data, library, "now");
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const auto from = page.find(open);
    ASSERT_NE(from, std::string::npos);
    // The first closing tag ends the block, just as in a browser, which works only while the data
    // holds no "<" of its own.
    const auto to = page.find("</script>", from);
    // The text between the two tags: it begins where the opening tag ends, so that tag's length
    // comes off the distance as well.
    const json block = json::parse(page.substr(from + open.size(), to - from - open.size()));
    EXPECT_EQ(block, chart_data(data));
    // Each chart's canvas is on the page once.
    for (const auto &ref : block["references"]) {
        // The closing quote is part of the search, so chart-ref-1 does not also match
        // chart-ref-10.
        EXPECT_EQ(occurrences(page, "id=\"" + ref["canvas"].get<std::string>() + "\""), 1U);
    }
    for (const char *id : {"chart-yield", "chart-causes", "chart-durations"}) {
        EXPECT_EQ(occurrences(page, std::string("id=\"") + id + "\""), 1U) << id;
    }
}

// One text the page must show and one it must not hold, for data with nothing to draw.
struct EmptyCase {
    const char *what;
    json data;
    const char *shown;
    const char *absent;
};

void PrintTo(const EmptyCase &c, std::ostream *os) {
    *os << c.what;
}

class EmptyData : public testing::TestWithParam<EmptyCase> {};

TEST_P(EmptyData, SaysSoAndDrawsNothing) {
    const std::string page = render_page(GetParam().data, library, "now");
    EXPECT_NE(page.find(GetParam().shown), std::string::npos);
    EXPECT_EQ(page.find(GetParam().absent), std::string::npos);
}

// A null list counts as an empty one. A signal without values gets a note in place of its canvas
// even though it has a limit. With 0 tested runs the yield would be 0 / 0, so the page shows a
// dash and not NaN.
const EmptyCase empty_cases[] = {
    {"no runs", json::object(), "No runs.", "<canvas"},
    {"no failures",
     {{"yield", json::array()}, {"failures_by_cause", json::array()}},
     "No failures.",
     "id=\"chart-causes\""},
    {"no failed boards", {{"last_failures", nullptr}}, "No failed boards.", "failures-table"},
    {"reference not seen",
     {{"reference_signals",
       {{{"name", "ap"},
         {"band", "5"},
         {"min", -60},
         {"max", nullptr},
         {"values", json::array()}}}}},
     "Not measured.",
     "id=\"chart-ref-0\""},
    {"no tested runs", {{"totals", {{"tested", 0}, {"passed", 0}}}}, ">-</span>", "NaN"},
};

INSTANTIATE_TEST_SUITE_P(Page, EmptyData, testing::ValuesIn(empty_cases),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

} // namespace
