#include "station/storage/queries.h"

#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "station/storage/record_rows.h"
#include "station/storage/time_text.h"

namespace station::db {
namespace {

using nlohmann::json;

// How many failed runs the report lists, and how much of each one's log.
constexpr int last_failures_count = 50;
constexpr std::size_t log_tail_bytes = 4096;

// $1 since, $2 station, over the runs as r.
const char *const filter_sql = "(CAST($1 AS TEXT) IS NULL OR r.start_at >= $1) "
                               "AND (CAST($2 AS TEXT) IS NULL OR r.station = $2)";

std::vector<Value> filter_params(const Filter &filter) {
    Value since = nullptr;
    if (filter.since) {
        auto canonical = canonical_time(*filter.since);
        if (!canonical)
            throw std::invalid_argument("not a time: " + *filter.since +
                                        " (give 2026-12-24T08:00:00Z or 2026-12-24)");
        since = *canonical;
    }
    return {since, filter.station ? Value(key_of(*filter.station)) : Value(nullptr)};
}

json optional_text(const Value &v) {
    return is_null(v) ? json(nullptr) : json(as_text(v));
}

// Limits are whole numbers in every limits file; a whole double prints as one.
json number(const Value &v) {
    if (is_null(v))
        return nullptr;
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return *i;
    const double d = as_double(v);
    if (std::trunc(d) == d && std::fabs(d) < 9e18)
        return static_cast<std::int64_t>(d);
    return d;
}

// A NULL station or hour sorts first, the same on both engines.
using Key = std::pair<std::optional<std::string>, std::optional<std::string>>;

std::optional<std::string> optional_of(const Value &v) {
    return is_null(v) ? std::nullopt : std::optional<std::string>(as_text(v));
}

json new_yield_row(const Key &key) {
    return {{"station", key.first ? json(*key.first) : json(nullptr)},
            {"hour", key.second ? json(*key.second) : json(nullptr)},
            {"tested", 0},
            {"passed", 0},
            {"failed", 0},
            {"errors", 0},
            {"aborted", 0},
            {"failed_by_cause", json::object()}};
}

const char *count_key(const std::string &outcome) {
    if (outcome == "PASS")
        return "passed";
    if (outcome == "FAIL")
        return "failed";
    if (outcome == "ABORTED")
        return "aborted";
    return "errors";
}

// A text field of a record, whose fields may be null.
std::optional<std::string> text_field(const json &object, const char *key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? std::optional(it->get<std::string>())
                                                 : std::nullopt;
}

// Cut at a UTF-8 character's start, so the tail stays valid text.
std::string tail(const std::string &text) {
    if (text.size() <= log_tail_bytes)
        return text;
    std::size_t at = text.size() - log_tail_bytes;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        ++at;
    return text.substr(at);
}

// The station's log when it made the record, else what the failed steps printed.
std::string failure_log(const json &record) {
    if (const auto log = text_field(record, "log"))
        return tail(*log);
    std::string log;
    if (const auto steps = record.find("steps"); steps != record.end() && steps->is_array()) {
        for (const json &step : *steps) {
            if (text_field(step, "outcome") == "PASS")
                continue;
            const std::string output = text_field(step, "output").value_or("");
            if (output.empty())
                continue;
            log += text_field(step, "name").value_or("step") + ":\n" + output;
            if (log.back() != '\n')
                log += '\n';
        }
    }
    return tail(log);
}

json reference_signals(Database &db, const std::vector<Value> &params) {
    const auto rows = db.query(
        std::string("SELECT l.name, l.ssid, l.bssid, l.band, l.min_value, l.max_value, "
                    "l.measured_value FROM limits l JOIN runs r ON r.run_id = l.run_id "
                    "WHERE l.kind = 'reference' AND ") +
            filter_sql + " ORDER BY r.start_at IS NULL, r.start_at, r.run_id, l.limit_index",
        params);
    using Reference = std::tuple<std::optional<std::string>, std::optional<std::string>,
                                 std::optional<std::string>, std::optional<std::string>>;
    std::map<Reference, json> groups;
    for (const Row &row : rows) {
        const Reference key{optional_of(row[0]), optional_of(row[1]), optional_of(row[2]),
                            optional_of(row[3])};
        json &group = groups[key];
        if (group.is_null())
            group = {{"name", optional_text(row[0])},
                     {"ssid", optional_text(row[1])},
                     {"bssid", optional_text(row[2])},
                     {"band", optional_text(row[3])},
                     {"values", json::array()}};
        // The latest run's limits are the ones drawn.
        group["min"] = number(row[4]);
        group["max"] = number(row[5]);
        if (!is_null(row[6]))
            group["values"].push_back(number(row[6]));
    }
    json out = json::array();
    for (auto &[key, group] : groups)
        out.push_back(std::move(group));
    return out;
}

json failures_by_cause(Database &db, const std::vector<Value> &params) {
    const auto rows = db.query(std::string("SELECT r.cause, COUNT(*) FROM runs r "
                                           "WHERE r.outcome <> 'PASS' AND ") +
                                   filter_sql + " GROUP BY r.cause",
                               params);
    std::vector<std::pair<std::int64_t, std::string>> counts;
    counts.reserve(rows.size());
    for (const Row &row : rows)
        counts.emplace_back(as_int(row[1]), is_null(row[0]) ? "unknown" : as_text(row[0]));
    std::sort(counts.begin(), counts.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    json out = json::array();
    for (const auto &[count, cause] : counts)
        out.push_back({{"cause", cause}, {"count", count}});
    return out;
}

json last_failures(Database &db, const std::vector<Value> &params) {
    const auto rows =
        db.query(std::string("SELECT r.record FROM runs r WHERE r.outcome <> 'PASS' AND ") +
                     filter_sql + " ORDER BY r.start_at IS NULL, r.start_at DESC, r.run_id DESC" +
                     " LIMIT " + std::to_string(last_failures_count),
                 params);
    json out = json::array();
    for (const Row &row : rows) {
        const json record = record_from_text(as_text(row[0]));
        const json &board = record.contains("board") ? record["board"] : json();
        out.push_back({{"run_id", record.value("run_id", json())},
                       {"board", board.is_object() ? board.value("id", json()) : json()},
                       {"station", record.value("station", json())},
                       {"start", record.value("start", json())},
                       {"outcome", record.value("outcome", json())},
                       {"cause", record.value("cause", json())},
                       {"log", failure_log(record)}});
    }
    return out;
}

} // namespace

std::vector<json> history_records(Database &db, const std::string &board_id) {
    const auto rows = db.query("SELECT record FROM runs WHERE board_id = $1 OR board_mac = $1 "
                               "ORDER BY start_at IS NULL, start_at, run_id",
                               {key_of(board_id)});
    std::vector<json> records;
    records.reserve(rows.size());
    for (const Row &row : rows)
        records.push_back(record_from_text(as_text(row[0])));
    return records;
}

json yield_rows(Database &db, const Filter &filter) {
    const auto rows =
        db.query(std::string("SELECT r.station, r.start_hour, r.outcome, r.cause, "
                             "COUNT(*) FROM runs r WHERE ") +
                     filter_sql + " GROUP BY r.station, r.start_hour, r.outcome, r.cause",
                 filter_params(filter));
    std::map<Key, json> by_hour;
    for (const Row &row : rows) {
        const Key key{optional_of(row[0]), optional_of(row[1])};
        json &out = by_hour[key];
        if (out.is_null())
            out = new_yield_row(key);
        const std::int64_t count = as_int(row[4]);
        const char *counter = count_key(as_text(row[2]));
        out["tested"] = out["tested"].get<std::int64_t>() + count;
        out[counter] = out[counter].get<std::int64_t>() + count;
        if (std::string(counter) == "failed") {
            json &causes = out["failed_by_cause"];
            const std::string cause = is_null(row[3]) ? "unknown" : as_text(row[3]);
            causes[cause] = causes.value(cause, std::int64_t{0}) + count;
        }
    }
    json out = json::array();
    for (auto &[key, row] : by_hour)
        out.push_back(std::move(row));
    return {{"rows", std::move(out)}};
}

json report(Database &db, const Filter &filter) {
    const std::vector<Value> params = filter_params(filter);
    json yield = yield_rows(db, filter)["rows"];
    json totals = {{"tested", 0}, {"passed", 0}, {"failed", 0}, {"errors", 0}, {"aborted", 0}};
    for (const json &row : yield)
        for (auto &[name, total] : totals.items())
            total = total.get<std::int64_t>() + row[name].get<std::int64_t>();
    json durations = json::array();
    for (const Row &row :
         db.query(std::string("SELECT r.duration_ms FROM runs r WHERE ") + filter_sql +
                      " AND r.duration_ms IS NOT NULL ORDER BY r.start_at IS NULL, r.start_at, "
                      "r.run_id",
                  params))
        durations.push_back(as_int(row[0]));
    return {{"since", filter.since ? json(*filter.since) : json(nullptr)},
            {"station", filter.station ? json(*filter.station) : json(nullptr)},
            {"totals", std::move(totals)},
            {"yield", std::move(yield)},
            {"failures_by_cause", failures_by_cause(db, params)},
            {"reference_signals", reference_signals(db, params)},
            {"run_durations_ms", std::move(durations)},
            {"last_failures", last_failures(db, params)}};
}

} // namespace station::db
