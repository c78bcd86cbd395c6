/*
 * Builds the report's HTML as strings: the markup up to an open JSON script element, and the
 * scripts that follow it. The data block belongs exactly between page_head and page_tail, since
 * the first leaves its script element open and the second begins by closing it. The window's
 * figures become a plain table here, while the charts and the DUT table are left as empty shells
 * with ids. render_page joins the three parts in memory, with a LinesWriter appending the data
 * block to the same string the head was put into.
 */
#include "station/report/report.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/report/assets.h"
#include "station/report/escape.h"
#include "station/report/fields.h"
#include "station/report/lines.h"

namespace station::report {

using nlohmann::json;

namespace {

std::string esc(const std::string &text) {
    return html_escape(text);
}

// Null or a missing yield shows as "-", so a station with nothing to judge differs from one whose
// yield is a real 0.
std::string yield_text(const json &v) {
    return v.is_number() ? number(v.get<double>(), 1) + " %" : "-";
}

// Both arguments go in unescaped: `figure` must be fit for a quoted attribute and `value` already
// be HTML, as the counts and yields passed here are.
std::string cell(const char *figure, const std::string &value) {
    return std::string("<td class=\"n\" data-figure=\"") + figure + "\">" + value + "</td>";
}

// One row, for a station or for the total. The name is escaped twice because it stands both in a
// quoted attribute and as text. Set-up errors are the sum of two counts: 2 errors and 1 aborted
// show as 3.
std::string figures_row(const std::string &station, const json &f, bool total) {
    return std::string("<tr") + (total ? " class=\"total\"" : "") + " data-station=\"" +
           esc(station) + "\"><td>" + esc(station) + "</td>" +
           cell("tested", std::to_string(count_of(f, "tested"))) +
           cell("yield", yield_text(f.value("yield", json()))) +
           cell("first_pass_yield", yield_text(f.value("first_pass_yield", json()))) +
           cell("passed", std::to_string(count_of(f, "passed"))) +
           cell("retests", std::to_string(count_of(f, "retests"))) +
           cell("failed", std::to_string(count_of(f, "failed"))) +
           cell("errors", std::to_string(count_of(f, "errors") + count_of(f, "aborted"))) + "</tr>";
}

// The first screen: the window's figures per station and in total.
std::string top_screen(const json &figures) {
    std::string out = "<section class=\"card wide\" id=\"figures\"><table id=\"figures-table\">"
                      "<thead><tr><th>Station</th><th class=\"n\">DUTs tested</th>"
                      "<th class=\"n\">Final yield</th><th class=\"n\">First-pass yield</th>"
                      "<th class=\"n\">Passed</th><th class=\"n\">Retests</th>"
                      "<th class=\"n\">Failed attempts</th><th class=\"n\">Set-up errors</th>"
                      "</tr></thead><tbody>";
    // value() returns a copy, which the loop keeps alive. Without stations the table still gets
    // its total row.
    for (const json &s : figures.value("stations", json::array()))
        out += figures_row(text_of(s, "station"), s, false);
    out += figures_row("total", figures.value("total", json::object()), true);
    return out + "</tbody></table><p class=\"note\">A DUT is a unit by its serial; its final "
                 "verdict is its last PASS or FAIL, first pass its first. ERROR and ABORTED "
                 "attempts are set-up errors, out of the yields.</p></section>";
}

// `id` serves twice: "yield" names the section and "chart-yield" its canvas, so each id may be
// used once in the page. Title and label are not escaped; the callers pass literals.
std::string chart(const char *id, const char *title, const char *label, bool wide = false) {
    return std::string("<section class=\"card") + (wide ? " wide" : "") + "\" id=\"" + id +
           "\"><h2>" + title + "</h2><div class=\"chart\"><canvas id=\"chart-" + id +
           "\" role=\"img\" aria-label=\"" + label + "\"></canvas></div></section>";
}

// The window in words, each empty bound or station having its own wording: with all three empty it
// reads "from the first record to the last, every station; times in" and the zone.
std::string window_text(const json &w) {
    const std::string since = text_of(w, "since");
    const std::string until = text_of(w, "until");
    const std::string station = text_of(w, "station");
    std::string out = since.empty() ? "from the first record" : "from " + esc(since);
    // The end is exclusive, hence "to before".
    out += until.empty() ? " to the last" : " to before " + esc(until);
    out += ", " + (station.empty() ? std::string("every station") : "station " + esc(station));
    return out + "; times in " + esc(text_of(w, "zone"));
}

} // namespace

// Of the summary only "window" and "figures" are read here; a missing one counts as an empty
// object, but one present with another type makes the later value() calls throw.
std::string page_head(const json &summary, const std::string &generated) {
    const json w = summary.value("window", json::object());
    const std::string heading = text_of(w, "heading");
    std::string page;
    page.reserve(std::size_t{16} * 1024);
    page += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>Line report";
    page += heading.empty() ? "" : " " + esc(heading);
    page += "</title><style>";
    page += page_style;
    page += "</style></head><body><header><h1>Line report";
    page += heading.empty() ? "" : " <span id=\"day\">" + esc(heading) + "</span>";
    page += "</h1><p class=\"filter\" id=\"window\">" + window_text(w) + "; made " +
            esc(generated) + "</p></header><main>";
    page += top_screen(summary.value("figures", json::object()));
    page += "<div class=\"grid\">";
    page += chart("yield", "Final yield over time", "yield per station and hour", true);
    page += chart("causes", "Failures by cause (FAIL attempts)", "pareto of failure causes");
    page += chart("errors", "Set-up errors by cause (ERROR, ABORTED)", "errors by cause");
    page += "<section class=\"card wide\" id=\"signals\"><h2>Reference access points' signal "
            "per station and band</h2><div id=\"signal-charts\" class=\"grid\"></div></section>";
    page += chart("durations", "Test times per station", "test times per station", true);
    // The body and the station and cause lists hold no data yet. "retested" has a value of its
    // own, "retest", as it is no verdict; the verdicts' values are their texts.
    page += "<section class=\"card wide\" id=\"duts\"><h2>DUTs</h2><div class=\"controls\">"
            "<label>Station <select id=\"f-station\"><option value=\"\">all</option></select>"
            "</label> <label>Final verdict <select id=\"f-outcome\"><option value=\"\">all"
            "</option><option>PASS</option><option>FAIL</option><option>ERROR</option>"
            "<option>ABORTED</option><option value=\"retest\">retested</option></select></label>"
            " <label>Cause <select id=\"f-cause\"><option value=\"\">all</option></select>"
            "</label> <label>Serial <input id=\"f-serial\" type=\"search\" "
            "placeholder=\"SN-1234\"></label> <span id=\"dut-count\"></span></div>"
            "<div class=\"scroll\"><table id=\"dut-table\"><thead><tr><th>DUT</th>"
            "<th>Station</th><th>Slot</th><th class=\"n\">Attempts</th><th>First</th>"
            "<th>Final</th><th>Cause</th><th>First start</th><th>Last start</th></tr></thead>"
            "<tbody></tbody></table></div><button id=\"dut-more\" type=\"button\">show more"
            "</button></section>";
    // Left open on purpose: what the caller appends next is the JSON text, which the browser does
    // not run. Nothing in it may spell a closing script tag, which would end the block early.
    page += "</div></main><script type=\"application/json\" id=\"report-data\">";
    return page;
}

// The order matters: the library runs before the page's own script, and both come after the markup
// and data, so these are already parsed.
std::string page_tail(const std::string &chartjs) {
    return "</script><script>" + inline_script(chartjs) + "</script><script>" +
           inline_script(page_script) + "</script></body></html>\n";
}

std::string render_page(const json &data, const std::string &chartjs,
                        const std::string &generated) {
    // The data without its DUTs: "duts", "details" and "undetailed" must not get into the summary,
    // as the writer puts them into the block itself.
    const json summary = {{"window", data.value("window", json::object())},
                          {"figures", data.value("figures", json::object())},
                          {"causes", data.value("causes", json::array())},
                          {"signals", data.value("signals", json::array())},
                          {"durations", data.value("durations", json::array())}};
    std::string page = page_head(summary, generated);
    // Appends to `page` by reference. The writer keeps a reference to this Sink, so `put` and
    // `page` must both outlive `lines`.
    const Sink put = [&](std::string_view piece) { page += piece; };
    const json base = data.value("base_ms", json());
    // Without a numeric base the writer gets none and takes the first DUT's start.
    LinesWriter lines(put, summary,
                      base.is_number() ? std::optional<std::int64_t>(base.get<std::int64_t>())
                                       : std::nullopt);
    const json duts = data.value("duts", json::array());
    const json details = data.value("details", json::object());
    // The block holds every line before the first attempt, so attempts wait here with their line's
    // index. The pointers lead into `details`, which must stay unchanged until they are written.
    std::vector<std::pair<std::size_t, const json *>> attempts;
    for (const json &d : duts) {
        const std::size_t at = lines.dut(d);
        // A DUT without an entry, or whose entry is no array, keeps its line and gets no attempts.
        // One with 3 attempts adds 3 pairs with the same index.
        if (const auto it = details.find(text_of(d, "dut")); it != details.end() && it->is_array())
            for (const json &a : *it)
                attempts.emplace_back(at, &a);
    }
    for (const auto &[at, a] : attempts)
        lines.attempt(at, *a);
    // Must come after the last attempt and before page_tail, as it writes the tables those indices
    // refer to and closes the JSON object.
    lines.finish(static_cast<std::size_t>(count_of(data, "undetailed")));
    return page + page_tail(chartjs);
}

} // namespace station::report
