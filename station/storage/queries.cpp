/*
 * Answers questions over the runs in a time window by building SQL text, running it and shaping
 * the rows into JSON or parsed records. A filter becomes a condition and its parameters in one
 * place, and each question appends its own conditions to that. A placeholder's number is a
 * parameter's position, so values must be appended in the order the text names them. Summed
 * answers are read whole and sorted here; per-DUT lines are built page by page and handed out once
 * the last page is read. Result columns are read by position, so a SELECT list and its reader must
 * change together.
 */
#include "station/storage/queries.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "station/storage/figures.h"
#include "station/storage/record_rows.h"
#include "station/storage/time_text.h"

namespace station::db {
namespace {

using nlohmann::json;

// Rows read a page at a time: memory holds one page, whatever the window.
constexpr std::size_t page_rows = 5000;

// Written so the (outcome, start_at) index can serve them.
const char *const verdict_sql = "r.outcome IN ('PASS', 'FAIL')";
// The figures count as errors whatever is not PASS, FAIL or ABORTED, while this list names its
// outcomes, so an outcome outside the four is in the figures but has no line among the causes.
const char *const not_passed_sql = "r.outcome IN ('FAIL', 'ERROR', 'ABORTED')";

// Placeholders count from $1, so the size of the parameter list just after an append is the number
// of the value appended.
std::string placeholder(std::size_t n) {
    return "$" + std::to_string(n);
}

json text_or_null(const Value &v) {
    return is_null(v) ? json(nullptr) : json(as_text(v));
}

std::string text_or_empty(const Value &v) {
    return is_null(v) ? std::string() : as_text(v);
}

std::int64_t int_or_zero(const Value &v) {
    return is_null(v) ? 0 : as_int(v);
}

// Limits are whole numbers in every limits file; a whole double prints as one.
json number(const Value &v) {
    if (is_null(v))
        return nullptr;
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return *i;
    const double d = as_double(v);
    // The bound lies below 2^63, about 9.22e18, so the cast cannot overflow: -70.0 becomes -70,
    // while -70.5, an infinity or a NaN stays a double.
    if (std::trunc(d) == d && std::fabs(d) < 9e18)
        return static_cast<std::int64_t>(d);
    return d;
}

// A NULL station sorts first, the same on both engines.
bool text_less(const json &a, const json &b) {
    // Two NULLs must compare as equal, neither less than the other, or std::sort would lose the
    // strict order it relies on.
    if (a.is_null() || b.is_null())
        return a.is_null() && !b.is_null();
    return a.get<std::string>() < b.get<std::string>();
}

// The added condition is joined without parentheses, so one holding an OR at its top level must
// bring its own.
std::string with(const Window &w, const std::string &more) {
    return w.sql.empty() ? more : w.sql + " AND " + more;
}

std::string where(const std::string &condition) {
    return condition.empty() ? "" : " WHERE " + condition;
}

// The figures' definitions in SQL, one pass over the window grouped by DUT:
// a DUT's first and last verdict are the least and greatest of its verdicts'
// start and outcome ("2026-12-24T08:00:00.000ZPASS...", the start always 24
// characters), its verdicts after the first its retests.
std::string figures_sql(const std::vector<std::string> &group, const std::string &condition) {
    // The same grouping in three forms: for station and hour, inner is "r.station AS g0,
    // r.start_hour AS g1, ", outer is "g0, g1" and by is "r.station, r.start_hour, ". The trailing
    // commas let r.dut follow in the subquery, also when there is no group.
    std::string inner, outer, by;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const std::string g = "g" + std::to_string(i);
        inner += group[i] + " AS " + g + ", ";
        outer += (i == 0 ? "" : ", ") + g;
        by += group[i] + ", ";
    }
    const std::string key = std::string("CASE WHEN ") + verdict_sql +
                            " THEN COALESCE(r.start_at, '0000-00-00T00:00:00.000Z') || "
                            "r.outcome || r.run_id END";
    const auto count = [](const std::string &when) {
        return "SUM(CASE WHEN " + when + " THEN 1 ELSE 0 END)";
    };
    // SUM over no rows is NULL, so an empty window needs the COALESCE to give 0. The cast is there
    // because PostgreSQL sums BIGINT values into a NUMERIC. The inner counts need no COALESCE: a
    // group has at least one row.
    const auto total = [](const std::string &what) {
        return "CAST(COALESCE(SUM(" + what + "), 0) AS BIGINT)";
    };
    // The group columns come first, then eight figures in the order figures_of reads them. A DUT
    // with FAIL at 08:00 and PASS at 09:00 adds 1 each to tested, judged, passed, retests and
    // failed, and 0 to first pass. Grouped by hour, the same DUT is counted once in each hour, and
    // each hour has its own first and last verdict.
    return "SELECT " + (outer.empty() ? "" : outer + ", ") + "COUNT(*), " +
           total("CASE WHEN a.verdicts > 0 THEN 1 ELSE 0 END") + ", " +
           total("CASE WHEN SUBSTR(a.last_verdict, 25, 4) = 'PASS' THEN 1 ELSE 0 END") + ", " +
           total("CASE WHEN SUBSTR(a.first_verdict, 25, 4) = 'PASS' THEN 1 ELSE 0 END") + ", " +
           total("CASE WHEN a.verdicts > 1 THEN a.verdicts - 1 ELSE 0 END") + ", " +
           total("a.failed") + ", " + total("a.errors") + ", " + total("a.aborted") +
           " FROM (SELECT " + inner + "r.dut, " + count(verdict_sql) + " AS verdicts, MIN(" + key +
           ") AS first_verdict, MAX(" + key + ") AS last_verdict, " + count("r.outcome = 'FAIL'") +
           " AS failed, " + count("r.outcome NOT IN ('PASS', 'FAIL', 'ABORTED')") + " AS errors, " +
           count("r.outcome = 'ABORTED'") + " AS aborted FROM runs r" + where(condition) +
           " GROUP BY " + by + "r.dut) a" + (outer.empty() ? "" : " GROUP BY " + outer);
}

// Runs with a NULL cause form a group of their own, which window_causes reports as "unknown".
std::string causes_sql(const Window &w) {
    return "SELECT r.station, r.outcome, r.cause, COUNT(*) FROM runs r WHERE " +
           with(w, not_passed_sql) + " GROUP BY r.station, r.outcome, r.cause";
}

// The join gives a row per reference limit, not per run. Runs may have been held to different
// limits, so a group reports the widest range: its least minimum and greatest maximum.
std::string signals_sql(const Window &w) {
    return "SELECT r.station, l.name, l.band, l.measured_value, COUNT(*), MIN(l.min_value), "
           "MAX(l.max_value) FROM runs r JOIN limits l ON l.run_id = r.run_id WHERE " +
           with(w, "l.kind = 'reference'") +
           " GROUP BY r.station, l.name, l.band, l.measured_value";
}

// Dividing whole numbers drops the remainder, so 1000 to 1999 ms all count under second 1.
std::string durations_sql(const Window &w) {
    return "SELECT r.station, r.duration_ms / 1000, COUNT(*) FROM runs r WHERE " +
           with(w, "r.duration_ms IS NOT NULL") + " GROUP BY r.station, r.duration_ms / 1000";
}

// The run id breaks ties between equal starts, which gives the pages of window_duts one fixed
// order to continue in.
std::string duts_sql(const std::string &condition, const std::string &limit) {
    return "SELECT r.start_at, r.run_id, r.dut, r.station, r.slot, r.outcome, r.cause, "
           "r.duration_ms FROM runs r WHERE " +
           condition + " ORDER BY r.start_at, r.run_id LIMIT " + limit;
}

// Here at is the number of group columns before the figures: 0 for the total, 1 by station, 2 by
// station and hour.
Figures figures_of(const Row &row, std::size_t at) {
    Figures f;
    f.tested = int_or_zero(row[at]);
    f.judged = int_or_zero(row[at + 1]);
    f.passed = int_or_zero(row[at + 2]);
    f.first_pass = int_or_zero(row[at + 3]);
    f.retests = int_or_zero(row[at + 4]);
    f.failed = int_or_zero(row[at + 5]);
    f.errors = int_or_zero(row[at + 6]);
    f.aborted = int_or_zero(row[at + 7]);
    return f;
}

// What window_duts gathers for one DUT while it reads. A duration of -1 means the last attempt had
// none, and judged is true once final holds a verdict.
struct DutLine {
    std::string dut, station, slot, first, final, cause, start, last_start, run_id;
    std::int64_t attempts = 0, duration_ms = -1;
    bool judged = false;
};

} // namespace

// The parameters are numbered from $1 in the order the conditions are written. Callers may only
// append to them: a value put in front would shift the placeholders already in the text.
Window window_of(const Filter &filter) {
    Window w;
    const auto bound = [&](const std::optional<std::string> &text, const char *op) {
        if (!text)
            return;
        // Starts are stored in canonical form and compared as text, so a bound must be brought to
        // the same form before it is compared.
        const auto canonical = canonical_time(*text);
        if (!canonical)
            throw std::invalid_argument("not a time: " + *text +
                                        " (give 2026-12-24T08:00:00Z or 2026-12-24)");
        w.params.emplace_back(*canonical);
        w.sql += (w.sql.empty() ? "" : " AND ") + std::string("r.start_at ") + op + " " +
                 placeholder(w.params.size());
    };
    // The start is included and the end is not, so windows that meet at one time share no run.
    bound(filter.since, ">=");
    bound(filter.until, "<");
    // A window without a start still reads the start_at index, not the rows;
    // a record without a start time (none the station takes) is in no window.
    if (!filter.since)
        w.sql += (w.sql.empty() ? "" : " AND ") + std::string("r.start_at IS NOT NULL");
    if (filter.station) {
        // The station column holds names cut by key_of, so the filter's name is cut the same way;
        // a longer one would otherwise match nothing.
        w.params.emplace_back(key_of(*filter.station));
        w.sql += (w.sql.empty() ? "" : " AND ") + std::string("r.station = ") +
                 placeholder(w.params.size());
    }
    return w;
}

// Only the paged statement has a parameter more, the page size. With a since and a station its
// LIMIT is $3, and the text shown is that of a first page.
std::vector<std::pair<std::string, Window>> window_statements(const Filter &filter) {
    const Window w = window_of(filter);
    Window page = w;
    page.params.emplace_back(static_cast<std::int64_t>(page_rows));
    return {{"figures", {figures_sql({}, w.sql), w.params}},
            {"figures by station", {figures_sql({"r.station"}, w.sql), w.params}},
            {"figures by hour", {figures_sql({"r.station", "r.start_hour"}, w.sql), w.params}},
            {"causes", {causes_sql(w), w.params}},
            {"signals", {signals_sql(w), w.params}},
            {"durations", {durations_sql(w), w.params}},
            {"duts",
             {duts_sql(with(w, "r.start_at IS NOT NULL"), placeholder(page.params.size())),
              page.params}}};
}

HistoryPage history_page(Database &db, const std::string &key, std::size_t limit,
                         const std::optional<std::string> &older) {
    // A page's continuation is the last one's start and run id.
    std::vector<Value> params = {key_of(key)};
    std::string before;
    if (older) {
        const auto bar = older->find('/');
        // Without a bar, substr takes the whole text, and the check below refuses it even if it is
        // a time. The first bar is the one that splits, so a run id may hold others.
        const auto start = canonical_time(older->substr(0, bar));
        if (bar == std::string::npos || !start)
            throw std::invalid_argument("not a page of history: " + *older);
        params.emplace_back(*start);
        params.emplace_back(older->substr(bar + 1));
        // The fixed numbers hold because the key is $1 and these two values follow it directly.
        // The first comparison repeats what the second implies, to give an index a plain range.
        before = " AND r.start_at <= $2 AND (r.start_at < $2 OR r.run_id < $3)";
    }
    // One row beyond the page shows whether anything older is left, without a count.
    params.emplace_back(static_cast<std::int64_t>(limit + 1));
    const std::string limit_at = placeholder(params.size());
    // One query per index (the DUT, the slot, the board's id and MAC), each read newest first for
    // one page; merged here.
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> rows;
    // Each query must fetch the full limit plus one, since the newest runs may all come from a
    // single column.
    for (const char *column : {"r.dut", "r.slot", "r.board_id", "r.board_mac"}) {
        std::string sql = "SELECT r.start_at, r.run_id, r.record FROM runs r WHERE ";
        sql.append(column).append(" = $1 AND r.start_at IS NOT NULL").append(before);
        sql.append(" ORDER BY r.start_at DESC, r.run_id DESC LIMIT ").append(limit_at);
        for (const Row &row : db.query(sql, params))
            rows.push_back({{as_text(row[0]), as_text(row[1])}, as_text(row[2])});
    }
    // A run found through several columns comes back once from each. Sorting by start and run id
    // puts the copies side by side, which std::unique needs to drop them.
    std::sort(rows.begin(), rows.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    rows.erase(std::unique(rows.begin(), rows.end(),
                           [](const auto &a, const auto &b) { return a.first == b.first; }),
               rows.end());
    HistoryPage page;
    for (std::size_t i = 0; i < rows.size() && i < limit; ++i)
        page.records.push_back(record_from_text(rows[i].second));
    // The continuation names the last run given out, not the extra one: with limit 2 and runs C,
    // B, A, the page holds C and B, and the next starts strictly after B, with A.
    if (rows.size() > limit)
        page.older = rows[limit - 1].first.first + "/" + rows[limit - 1].first.second;
    return page;
}

json window_figures(Database &db, const Filter &filter, bool hourly) {
    const Window w = window_of(filter);
    // Without group columns the outer query has no GROUP BY and gives one row even for an empty
    // window, so at(0) finds it.
    json out = {
        {"total", figures_json(figures_of(db.query(figures_sql({}, w.sql), w.params).at(0), 0))}};
    const auto grouped = [&](const std::vector<std::string> &group) {
        const std::size_t columns = group.size();
        auto rows = db.query(figures_sql(group, w.sql), w.params);
        json list = json::array();
        for (const Row &row : rows) {
            json item = {{"station", text_or_null(row[0])}};
            if (columns == 2)
                item["hour"] = text_or_null(row[1]);
            item.update(figures_json(figures_of(row, columns)));
            list.push_back(std::move(item));
        }
        std::sort(list.begin(), list.end(), [](const json &a, const json &b) {
            if (a["station"] != b["station"])
                return text_less(a["station"], b["station"]);
            // In the list by station neither item has an hour; both default to null and compare as
            // equal.
            return text_less(a.value("hour", json()), b.value("hour", json()));
        });
        return list;
    };
    out["stations"] = grouped({"r.station"});
    if (hourly)
        out["hours"] = grouped({"r.station", "r.start_hour"});
    return out;
}

json window_causes(Database &db, const Filter &filter) {
    const Window w = window_of(filter);
    json out = json::array();
    for (const Row &row : db.query(causes_sql(w), w.params))
        out.push_back({{"station", text_or_null(row[0])},
                       {"outcome", as_text(row[1])},
                       {"cause", is_null(row[2]) ? json("unknown") : json(as_text(row[2]))},
                       {"count", as_int(row[3])}});
    // Most frequent first. The other keys only settle equal counts, so the order does not depend
    // on the engine's.
    std::sort(out.begin(), out.end(), [](const json &a, const json &b) {
        if (a["count"] != b["count"])
            return a["count"] > b["count"];
        if (a["cause"] != b["cause"])
            return a["cause"] < b["cause"];
        if (a["outcome"] != b["outcome"])
            return a["outcome"] < b["outcome"];
        return text_less(a["station"], b["station"]);
    });
    return out;
}

json window_signals(Database &db, const Filter &filter) {
    const Window w = window_of(filter);
    json out = json::array();
    for (const Row &row : db.query(signals_sql(w), w.params))
        out.push_back({{"station", text_or_null(row[0])},
                       {"name", text_or_null(row[1])},
                       {"band", text_or_null(row[2])},
                       {"value", number(row[3])},
                       {"count", as_int(row[4])},
                       {"min", number(row[5])},
                       {"max", number(row[6])}});
    std::sort(out.begin(), out.end(), [](const json &a, const json &b) {
        for (const char *k : {"name", "band", "station"})
            if (a[k] != b[k])
                return text_less(a[k], b[k]);
        // Unmeasured signals come first, and must be dealt with here because reading a null as a
        // double throws.
        if (a["value"].is_null() || b["value"].is_null())
            return a["value"].is_null() && !b["value"].is_null();
        return a["value"].get<double>() < b["value"].get<double>();
    });
    return out;
}

json window_durations(Database &db, const Filter &filter) {
    const Window w = window_of(filter);
    json out = json::array();
    for (const Row &row : db.query(durations_sql(w), w.params))
        out.push_back({{"station", text_or_null(row[0])},
                       {"second", as_int(row[1])},
                       {"count", as_int(row[2])}});
    std::sort(out.begin(), out.end(), [](const json &a, const json &b) {
        if (a["station"] != b["station"])
            return text_less(a["station"], b["station"]);
        return a["second"] < b["second"];
    });
    return out;
}

// Memory holds one line per DUT besides the current page. Nothing is visited before the last page
// is read, so a query that fails on the way leaves visit uncalled.
void window_duts(Database &db, const Filter &filter,
                 const std::function<void(const json &)> &visit) {
    const Window w = window_of(filter);
    std::vector<DutLine> lines;
    // Maps a DUT to its index in lines; an index stays valid when the vector grows, where a
    // pointer would not.
    std::unordered_map<std::string, std::size_t> at;
    std::optional<std::pair<std::string, std::string>> last;
    // In the order the attempts started, a page at a time from the start_at
    // index: a DUT's line is final once every page is read.
    for (;;) {
        // Each page starts again from the window's own parameters, so the values of the page
        // before do not pile up.
        std::vector<Value> params = w.params;
        std::string condition = with(w, "r.start_at IS NOT NULL");
        if (last) {
            params.emplace_back(last->first);
            const std::string s = placeholder(params.size());
            params.emplace_back(last->second);
            // The range first, so an index reads from the page's end, not the window's start.
            condition.append(" AND r.start_at >= ").append(s).append(" AND (r.start_at > ");
            condition.append(s).append(" OR r.run_id > ").append(placeholder(params.size()));
            condition.append(")");
        }
        params.emplace_back(static_cast<std::int64_t>(page_rows));
        const auto rows = db.query(duts_sql(condition, placeholder(params.size())), params);
        for (const Row &row : rows) {
            // Runs with a NULL DUT are gathered under the empty name as one line.
            const std::string dut = text_or_empty(row[2]);
            auto [it, fresh] = at.try_emplace(dut, lines.size());
            if (fresh) {
                lines.emplace_back();
                lines.back().dut = dut;
                lines.back().start = as_text(row[0]);
            }
            DutLine &line = lines[it->second];
            const std::string outcome = as_text(row[5]);
            ++line.attempts;
            line.station = text_or_empty(row[3]);
            line.slot = text_or_empty(row[4]);
            line.last_start = as_text(row[0]);
            line.run_id = as_text(row[1]);
            line.duration_ms = is_null(row[7]) ? -1 : as_int(row[7]);
            // A set-up fault stands only until a verdict comes.
            if (is_verdict(outcome) || !line.judged) {
                // The first outcome is replaced until a verdict has come. ERROR, FAIL, PASS, ERROR
                // ends with first FAIL and final PASS, while attempts is 4 and the station, start
                // and run id are those of the last ERROR. The cause stays with the final outcome.
                if (!line.judged)
                    line.first = outcome;
                line.judged = is_verdict(outcome);
                line.final = outcome;
                line.cause = text_or_empty(row[6]);
            }
        }
        // A short page is the last. When the rows fill the last page exactly, one more query
        // returns none and ends the loop here, before rows.back() is reached.
        if (rows.size() < page_rows)
            break;
        last = {as_text(rows.back()[0]), as_text(rows.back()[1])};
    }
    for (const DutLine &line : lines)
        visit({{"dut", line.dut},
               {"station", line.station},
               {"slot", line.slot},
               {"attempts", line.attempts},
               {"first", line.first},
               {"final", line.final},
               {"cause", line.cause.empty() ? json(nullptr) : json(line.cause)},
               {"start", line.start},
               {"last_start", line.last_start},
               {"run_id", line.run_id},
               {"duration_ms", line.duration_ms < 0 ? json(nullptr) : json(line.duration_ms)}});
}

// Records come in the order of the given DUTs, and oldest first within each; a DUT listed twice is
// visited twice.
void window_attempts(Database &db, const Filter &filter, const std::vector<std::string> &duts,
                     const std::function<void(const json &)> &visit) {
    const Window w = window_of(filter);
    std::vector<Value> params = w.params;
    // Reserves the DUT's place in the parameters. The loop overwrites just this value, so the
    // statement's text is the same for each DUT.
    params.emplace_back(std::string());
    const std::string dut_at = placeholder(params.size());
    const std::string sql = "SELECT r.record FROM runs r WHERE " + with(w, "r.dut = " + dut_at) +
                            " ORDER BY r.start_at, r.run_id";
    for (const std::string &dut : duts) {
        params.back() = key_of(dut);
        for (const Row &row : db.query(sql, params))
            visit(record_from_text(as_text(row[0])));
    }
}

} // namespace station::db
