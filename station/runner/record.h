// The records the station makes itself, for a board whose command gave none
// (stopped at its time-out, ended without one, could not run, aborted), in
// the host's record format so that every view and the database take them
// alike.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace station {

using WallClock = std::chrono::system_clock;

// "2026-12-24T21:00:00.123Z"
std::string utc_text(WallClock::time_point t);
// A random UUID (version 4), lower case.
std::string new_run_id();

struct MadeRecord {
    std::string station;
    std::string board;
    std::optional<std::string> limits_file;
    WallClock::time_point start, end;
    std::string outcome; // "ERROR" or "ABORTED"
    std::string cause;   // "time-out", "no-record", "command-failed", "aborted"
    std::string log;
};
nlohmann::json make_record(const MadeRecord &made);

// The host's record from a line of its output, if the line is one: a JSON
// object of schema "merrow-record/1" with a run_id and an outcome.
std::optional<nlohmann::json> record_of_line(const std::string &line);

// Text that goes into JSON whole: bytes that are no UTF-8 replaced.
std::string valid_utf8(const std::string &text);

} // namespace station
