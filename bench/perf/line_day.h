// A line's day made up: records of many boards over several stations and
// hours, for the report's end-to-end test and its benchmark. The same seed
// gives the same day.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <vector>

namespace perf {

// `runs` records ("merrow-record/1"): most PASS, FAILs by a few board causes
// (one of them hostile markup), time-outs and aborted runs with logs that
// try to break out of the page, two reference access points with their
// signals and limits, test times around six seconds.
std::vector<nlohmann::json> line_day(std::size_t runs, unsigned seed);

// A line's week from Monday 21 December 2026: `per_day` records a working day
// in a shift from 06:00 to 14:00 UTC (nights empty, Wednesday off), stations
// st-1 and st-2 (st-2's reference signals 15 dB weaker), DUTs by serial with
// a FAIL or ERROR in twenty tested again later, each record with its steps.
std::vector<nlohmann::json> line_week(std::size_t per_day, unsigned seed);

} // namespace perf
