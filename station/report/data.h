// What the report shows of a window, chosen here from the storage's window
// queries: summaries for the charts, a compact line per DUT, and the
// attempts' details of the DUTs that did not pass at once.
#pragma once

#include <nlohmann/json.hpp>

#include "station/storage/storage.h"

namespace station::report {

// The most DUTs whose attempts the page carries, and of each attempt's log.
constexpr std::size_t detailed_duts = 2000;
constexpr std::size_t log_tail_bytes = 2048;

// {"window": {"since", "until", "station", "zone", "heading"},
//  "figures": {"total", "stations", "hours"}, "causes", "signals", "durations",
//  "duts": [[dut, station, slot, attempts, first, final, cause, start,
//            last_start, duration_ms]], "base_ms", "details": {dut: [attempt]},
//  "undetailed": n}; a DUT's starts in seconds after base_ms (its last
//  start null for one attempt), the details' times in the line's zone.
nlohmann::json gather(Storage &storage, const Filter &filter);

// An attempt as a DUT's row opens it: {"run_id", "start", "station", "slot",
// "outcome", "cause", "duration_ms", "steps": [[name, ms, outcome, cause]],
// "limits": [[kind, name, band, measured, min, max, outcome]], "log"}.
nlohmann::json attempt_detail(const nlohmann::json &record);

} // namespace station::report
