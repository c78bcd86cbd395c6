// The station's subcommands, one function each, called by main.cpp with the
// command line already checked. Each returns the program's exit status:
// 0 all passed, 1 a board failed, 2 a bad station file, 3 an error (a board
// in ERROR or ABORTED, a database that cannot be used).
#pragma once

#include <optional>
#include <string>

#include "station/storage/storage.h"

namespace station {

// The database when none is named: SQLite in the current folder.
inline constexpr const char *default_database = "merrow-station.db";

int run_command(const std::string &station_file, const std::optional<std::string> &db,
                const std::optional<std::string> &spool, bool json, std::optional<int> parallel);
struct HistoryOptions {
    std::size_t limit = 50;
    std::optional<std::string> older; // the page's continuation
    bool json = false;
};

int history_command(const std::string &db, const std::string &key, const HistoryOptions &options);
// The window's times are UTC already; the line's zone is set (use_time_zone).
int yield_command(const std::string &db, const Filter &filter, bool hourly, bool json);
int report_command(const std::string &db, const Filter &filter, const std::string &out);

} // namespace station
