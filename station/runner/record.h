// The records the station makes itself, for an attempt whose command gave
// none it can keep (stopped at its time-out, ended without one, could not
// run, aborted, or gave one that is bent, another attempt's, or more than
// one), from the shared record model so that every view and the database
// take them alike.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "record/codec.h"
#include "record/time.h"

namespace station {

using rec::utc_text;
using WallClock = rec::WallClock;

struct MadeRecord {
    std::string run_id; // the attempt's; a new one when empty
    std::string station;
    std::string board;
    int attempt = 1;
    std::optional<std::string> limits_file;
    WallClock::time_point start, end;
    std::string outcome; // "ERROR" or "ABORTED"
    std::string cause;   // "time-out", "no-record", "command-failed", "bad-record", ...
    std::string log;
};
nlohmann::json make_record(const MadeRecord &made);

// Whom an attempt's record must name: what its command was handed of its
// station, board and run id (unset: not handed, not checked).
struct Expected {
    std::optional<std::string> station, board, run_id;
};

// Why a record read whole is not the attempt's own, or nullopt when it is.
std::optional<std::string> foreign(const rec::Record &r, const Expected &expected);

// The release a record must come from, as the station file names it (unset:
// not checked).
struct Release {
    std::optional<std::string> plugin_build_id, plugin_package_version, host_version;
};

// Why a record comes from another release than `expected`, or nullopt when
// it does not: each value named is checked, one the record lacks differs.
std::optional<std::string> other_release(const rec::Record &r, const Release &expected);

// Why a record was judged on other limits than those with digest `sha256`
// (the station's file's), or on none, or nullopt when on those.
std::optional<std::string> other_limits(const rec::Record &r, const std::string &sha256);

// Text that goes into JSON whole: bytes that are no UTF-8 replaced.
std::string valid_utf8(const std::string &text);

} // namespace station
