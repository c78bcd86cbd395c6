// The questions a line asks of its records over a window of time, the same
// SQL on both engines. Each is answered by the database from the window's
// rows alone (read from the indexes on start_at and (station, start_at), which
// hold every column they need, and on dut and slot) and comes back summed or a page at a time, so
// cost and memory follow the window, not the database. Rows are put in order here rather than by
// the engines, whose orders of NULL differ.
#pragma once

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/storage/database.h"
#include "station/storage/storage.h"

namespace station::db {

// The WHERE of a window over runs as r, and its parameters; a since or until
// that is no time is std::invalid_argument.
struct Window {
    std::string sql;
    std::vector<Value> params;
};
Window window_of(const Filter &filter);
// What each window question asks, by name, for reading its plan.
std::vector<std::pair<std::string, Window>> window_statements(const Filter &filter);

HistoryPage history_page(Database &db, const std::string &key, std::size_t limit,
                         const std::optional<std::string> &older);

// {"total": figures, "stations": [{"station", figures...}]}, with "hours":
// [{"station", "hour", figures...}] when hourly (UTC hours, by station).
nlohmann::json window_figures(Database &db, const Filter &filter, bool hourly);
// [{"station", "outcome", "cause", "count"}] of FAIL, ERROR and ABORTED attempts.
nlohmann::json window_causes(Database &db, const Filter &filter);
// [{"station", "name", "band", "value", "count", "min", "max"}]: reference
// access points' signals counted per dBm ("value" null: not measured).
nlohmann::json window_signals(Database &db, const Filter &filter);
// [{"station", "second", "count"}]: attempts' test times per whole second.
nlohmann::json window_durations(Database &db, const Filter &filter);
// {"dut", "station", "slot", "attempts", "first", "final", "cause", "start",
//  "last_start", "run_id", "duration_ms"} per DUT: first and final are its
// verdicts (a set-up fault's outcome when it has none), the rest its last
// attempt's; in order of each DUT's first attempt.
void window_duts(Database &db, const Filter &filter,
                 const std::function<void(const nlohmann::json &)> &visit);
void window_attempts(Database &db, const Filter &filter, const std::vector<std::string> &duts,
                     const std::function<void(const nlohmann::json &)> &visit);

} // namespace station::db
