/*
 * Builds the report page as one string of HTML. The chart data is derived once from the report
 * data; the tables and totals read the report data itself, while the test times and the signal
 * sections read the derived part. Sections only place their canvases, and the chart data follows
 * them as JSON, with the scripts last. Text taken from the records goes through `esc` where it is
 * joined to the markup, while number text is joined as it is.
 */
#include "station/report/report.h"

#include <string>
#include <utility>
#include <vector>

#include "station/report/assets.h"
#include "station/report/chart_data.h"
#include "station/report/escape.h"
#include "station/report/fields.h"

namespace station::report {

using nlohmann::json;

namespace {

std::string esc(const std::string &text) {
    return html_escape(text);
}

// A table cell with a number the test and the eye both read.
std::string num_cell(const char *figure, long value) {
    // `figure` goes into the attribute as it stands, so pass fixed names here, not text from the
    // records.
    return std::string("<td class=\"n\" data-figure=\"") + figure + "\">" + std::to_string(value) +
           "</td>";
}

// Yield is worked out from the same two counts that the tested and passed cards show, so the three
// agree.
std::string figures(const json &totals) {
    const long tested = count_of(totals, "tested");
    const long passed = count_of(totals, "passed");
    std::string out = "<section class=\"figures\" aria-label=\"totals\">";
    // `kind` becomes a second CSS class of the card; errors and aborted share one. `value` is
    // joined unescaped, which suits the number text passed below.
    const auto card = [&](const char *figure, const char *title, const std::string &value,
                          const char *kind) {
        out += std::string("<div class=\"figure ") + kind +
               "\"><span class=\"value\" data-figure=\"" + figure + "\">" + value +
               "</span><span class=\"label\">" + title + "</span></div>";
    };
    card("tested", "tested", std::to_string(tested), "");
    card("passed", "passed", std::to_string(passed), "pass");
    card("failed", "failed", std::to_string(count_of(totals, "failed")), "fail");
    card("errors", "errors", std::to_string(count_of(totals, "errors")), "error");
    card("aborted", "aborted", std::to_string(count_of(totals, "aborted")), "error");
    card("yield", "yield %", percent(passed, tested), "yield");
    return out + "</section>";
}

// An object with limit 3 and timeout 1 gives "limit 3, timeout 1". Anything but an object, such as
// the null passed for a row without causes, gives an empty text, and a count that is not a number
// shows as 0.
std::string causes_text(const json &by_cause) {
    std::string out;
    if (by_cause.is_object()) {
        for (const auto &[cause, n] : by_cause.items()) {
            out += (out.empty() ? "" : ", ") + esc(cause) + " " +
                   std::to_string(n.is_number() ? n.get<long>() : 0);
        }
    }
    return out;
}

// Characters 0 to 9 are taken as the day and 11 to 15 as hour and minute; whatever stands between
// them becomes a blank. A text under 16 characters lacks some of these places and is shown
// unchanged.
std::string hour_text(const std::string &hour) {
    return hour.size() >= 16 ? hour.substr(0, 10) + " " + hour.substr(11, 5) : hour;
}

std::string yield_section(const json &rows) {
    std::string out = "<section class=\"card wide\" id=\"yield\"><h2>Yield per station and hour "
                      "(UTC)</h2>";
    // Leaving here means the page has neither the canvas nor the table, so a script that looks for
    // `chart-yield` must allow for its absence.
    if (rows.empty()) {
        return out + "<p class=\"empty\">No runs.</p></section>";
    }
    out += "<div class=\"chart\"><canvas id=\"chart-yield\" role=\"img\" aria-label=\"yield per "
           "station and hour\"></canvas></div>";
    out +=
        "<div class=\"scroll\"><table id=\"yield-table\"><thead><tr><th>Station</th><th>Hour</th>"
        "<th class=\"n\">Tested</th><th class=\"n\">Passed</th><th class=\"n\">Failed</th>"
        "<th class=\"n\">Errors</th><th class=\"n\">Aborted</th><th class=\"n\">Yield %</th>"
        "<th>Failed by cause</th></tr></thead><tbody>";
    for (const auto &r : rows) {
        const long tested = count_of(r, "tested");
        const long passed = count_of(r, "passed");
        // The row's attributes keep the station and the full hour text, while the cell shows the
        // shortened hour. On a const json, [] needs the key to exist, hence the contains check
        // before failed_by_cause is read.
        out += "<tr data-station=\"" + esc(text_of(r, "station")) + "\" data-hour=\"" +
               esc(text_of(r, "hour")) + "\"><td>" + esc(text_of(r, "station")) + "</td><td>" +
               esc(hour_text(text_of(r, "hour"))) + "</td>" + num_cell("tested", tested) +
               num_cell("passed", passed) + num_cell("failed", count_of(r, "failed")) +
               num_cell("errors", count_of(r, "errors")) +
               num_cell("aborted", count_of(r, "aborted")) +
               "<td class=\"n\" data-figure=\"yield\">" + percent(passed, tested) + "</td><td>" +
               causes_text(r.contains("failed_by_cause") ? r["failed_by_cause"] : json()) +
               "</td></tr>";
    }
    return out + "</tbody></table></div></section>";
}

// Rows come out in the order of the list, with no sorting here. An empty list gives the short text
// and, as with the yield, no canvas.
std::string causes_section(const json &causes) {
    std::string out = "<section class=\"card\" id=\"causes\"><h2>Failures by cause</h2>";
    if (causes.empty()) {
        return out + "<p class=\"empty\">No failures.</p></section>";
    }
    out += "<div class=\"chart\"><canvas id=\"chart-causes\" role=\"img\" aria-label=\"failures by "
           "cause\"></canvas></div><div class=\"scroll\"><table id=\"causes-table\"><thead><tr>"
           "<th>Cause</th><th class=\"n\">Runs</th></tr></thead><tbody>";
    for (const auto &c : causes) {
        out += "<tr data-cause=\"" + esc(text_of(c, "cause")) + "\"><td>" +
               esc(text_of(c, "cause")) + "</td>" + num_cell("count", count_of(c, "count")) +
               "</tr>";
    }
    return out + "</tbody></table></div></section>";
}

// Keys and values are joined unescaped: the callers pass fixed labels and formatted numbers, and
// text from the records would need `esc` first. A vector of pairs keeps the facts in the order
// they are written, which a map would not.
std::string figure_list(const std::vector<std::pair<std::string, std::string>> &items) {
    std::string out = "<dl class=\"facts\">";
    for (const auto &[key, value] : items) {
        out.append("<div><dt>").append(key).append("</dt><dd>").append(value).append("</dd></div>");
    }
    return out + "</dl>";
}

// A limit may be absent on one side: null, or anything else that is not a number, reads "none", so
// a reference without a lower limit begins "limits: none to".
std::string dbm(const json &v) {
    return v.is_number() ? number(v.get<double>(), 0) + " dBm" : "none";
}

// Makes one section for each reference, in the order of the chart data. The chart is const, so the
// keys read with [] must be there: a missing one is not created, and a figure of the wrong type
// makes get throw.
std::string reference_sections(const json &charts) {
    std::string out;
    for (const json &chart : charts) {
        const std::string band = band_title(chart["band"]);
        const json &f = chart["figures"];
        const long measured = f["measured"].get<long>();
        const std::string name = text_of(chart, "name");
        out += "<section class=\"card\" data-reference=\"" + esc(name) + "\"><h2>Signal of " +
               esc(name) + " <small>" + esc(band) +
               "</small></h2><p class=\"limits\">limits: " + dbm(chart["min"]) + " to " +
               dbm(chart["max"]) + "</p>";
        // The name and limits are already written, so an unmeasured reference still shows them.
        // Leaving before the median, lowest and highest are read matters, as they describe no
        // value here; this branch has to close the section itself.
        if (measured == 0) {
            out += "<p class=\"empty\">Not measured.</p></section>";
            continue;
        }
        // The id comes from the same chart data that the page carries as JSON, so the canvas and
        // its data cannot drift apart.
        out += "<div class=\"chart\"><canvas id=\"" + chart["canvas"].get<std::string>() +
               "\" role=\"img\" aria-label=\"signal distribution\"></canvas></div>";
        out += figure_list({{"measured", std::to_string(measured)},
                            {"within limits", std::to_string(f["within"].get<long>())},
                            {"below min", std::to_string(f["below"].get<long>())},
                            {"above max", std::to_string(f["above"].get<long>())},
                            {"median", number(f["median"].get<double>(), 0) + " dBm"},
                            {"lowest", number(f["lowest"].get<double>(), 0) + " dBm"},
                            {"highest", number(f["highest"].get<double>(), 0) + " dBm"}});
        out += "</section>";
    }
    return out;
}

// Takes milliseconds: 12340 is handed on as 12.34.
std::string seconds(double ms) {
    return number(ms / 1000, 2) + " s";
}

std::string durations_section(const json &chart) {
    std::string out = "<section class=\"card\" id=\"durations\"><h2>Test times</h2>";
    const json &f = chart["figures"];
    const long runs = f["runs"].get<long>();
    // The times are read only past this point, so without runs they need not hold numbers.
    if (runs == 0) {
        return out + "<p class=\"empty\">No runs.</p></section>";
    }
    out += "<div class=\"chart\"><canvas id=\"chart-durations\" role=\"img\" aria-label=\"test "
           "times\"></canvas></div>";
    out += figure_list({{"runs", std::to_string(runs)},
                        {"median", seconds(f["median_ms"].get<double>())},
                        {"90 % within", seconds(f["p90_ms"].get<double>())},
                        {"longest", seconds(f["longest_ms"].get<double>())}});
    return out + "</section>";
}

// Rows keep the order of the data; nothing here sorts them or cuts the list, so "last" in the
// heading rests on what the caller passes.
std::string failures_section(const json &failures) {
    std::string out = "<section class=\"card wide\" id=\"failures\"><h2>Last failed boards</h2>";
    if (failures.empty()) {
        return out + "<p class=\"empty\">No failed boards.</p></section>";
    }
    out += "<div class=\"scroll\"><table id=\"failures-table\"><thead><tr><th>Start (UTC)</th>"
           "<th>Station</th><th>Board</th><th>Outcome</th><th>Cause</th><th>Log</th></tr></thead>"
           "<tbody>";
    for (const auto &f : failures) {
        const std::string log = text_of(f, "log");
        const std::string outcome = text_of(f, "outcome");
        // The run's id is kept on the row and again in the board cell's tooltip. The outcome
        // serves as the cell's text and as its CSS class, so a blank inside it would make two
        // classes.
        out += "<tr data-run=\"" + esc(text_of(f, "run_id")) + "\"><td>" +
               esc(text_of(f, "start")) + "</td><td>" + esc(text_of(f, "station")) +
               "</td><td title=\"run " + esc(text_of(f, "run_id")) + "\">" +
               esc(text_of(f, "board")) + "</td><td class=\"outcome " + esc(outcome) + "\">" +
               esc(outcome) + "</td><td>" + esc(text_of(f, "cause")) + "</td><td>";
        // An empty log gets a plain word instead of a fold that opens on nothing.
        if (log.empty()) {
            out += "none";
        } else {
            // The parser drops a <pre>'s first newline: this one, not the log's.
            out += "<details><summary>log</summary><pre class=\"log\">\n" + esc(log) +
                   "</pre></details>";
        }
        out += "</td></tr>";
    }
    return out + "</tbody></table></div></section>";
}

// Empty filters are put into words: with neither set the line reads "since the first record, every
// station".
std::string filter_text(const json &data) {
    const std::string since = text_of(data, "since");
    const std::string station = text_of(data, "station");
    return "since " + (since.empty() ? std::string("the first record") : esc(since)) + ", " +
           (station.empty() ? std::string("every station") : "station " + esc(station));
}

} // namespace

// `data` must be a JSON object, since value() throws on other types. A key that is missing is
// replaced by an empty object or array, so its section shows its empty text instead of failing; a
// list that is null counts as empty as well.
std::string render_page(const json &data, const std::string &chartjs,
                        const std::string &generated) {
    const json charts = chart_data(data);

    std::string page;
    // The library's source is known in size, and 64 KiB is set aside for the rest. This only saves
    // copying while the string grows; a longer page still fits.
    page.reserve(chartjs.size() + std::size_t{64} * 1024);
    page += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
            "<title>Line report</title><style>";
    page += page_style;
    page += "</style></head><body><header><h1>Line report</h1><p class=\"filter\">" +
            filter_text(data) + "; made " + esc(generated) + "</p></header><main>";
    page += figures(data.value("totals", json::object()));
    page += "<div class=\"grid\">";
    page += yield_section(data.value("yield", json::array()));
    page += causes_section(data.value("failures_by_cause", json::array()));
    page += durations_section(charts["durations"]);
    page += reference_sections(charts["references"]);
    page += failures_section(data.value("last_failures", json::array()));
    page += "</div></main><script type=\"application/json\" id=\"report-data\">";
    // A browser does not decode entities inside a script element, so the JSON takes script_json
    // here and not `esc`.
    page += script_json(charts);
    page += "</script><script>";
    // Inline scripts run in page order: the library is loaded before page_script, and by then the
    // canvases and the JSON above have been parsed.
    page += inline_script(chartjs);
    page += "</script><script>";
    page += inline_script(page_script);
    page += "</script></body></html>\n";
    return page;
}

} // namespace station::report
