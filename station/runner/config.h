// The station file: which station this is, its boards, how they are reached
// and how many run at once. Everything wrong with it is found here, before a
// board runs, and named by the file's line.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "station/runner/ssh.h"

namespace station {

struct Board {
    std::string id;
    // Every string field of the board's table, "id" included: the template's
    // {name} words.
    std::map<std::string, std::string> fields;
    // This board's own time-out, for a slot known to be slower.
    std::optional<double> timeout_s;
    // A board with a "host" is reached over ssh (with its "port" and "user",
    // if it names them), and the command runs there.
    bool over_ssh() const { return fields.count("host") != 0; }
};

struct StationFile {
    std::filesystem::path path;
    std::string station;
    // Paths are made relative to the station file's folder here.
    std::optional<std::string> limits;
    // The limits file's bytes go to each command's standard input.
    bool limits_on_stdin = false;
    // The release a record must come from, when named: its plug-in's GNU
    // build ID (lower-case hex), that plug-in's package version, the host's.
    std::optional<std::string> plugin_build_id, plugin_package_version, host_version;
    int parallel = 1;
    double timeout_s = 120;
    int retries = 0;
    std::optional<std::string> database; // a URL; a SQLite path resolved
    std::optional<std::string> spool;
    std::vector<std::string> command;
    std::vector<Board> boards;
    std::optional<SshSettings> ssh; // [ssh], for boards over ssh
};

// nullopt with `error` "FILE:LINE: reason" when the file cannot be read or
// is no station file; every board's command is expanded once as a check,
// and its program looked up as each attempt will.
std::optional<StationFile> read_station_file(const std::filesystem::path &path, std::string &error);

// What the station hands one attempt of a board besides the board's fields.
struct AttemptIds {
    std::string run_id; // the record's run id the station expects
    int attempt = 1;
};

// The argv for one attempt: each {name} replaced by the board's field, or by
// the station's "station" and "limits", or the attempt's "run_id" and
// "attempt"; "{{" and "}}" stand for braces. nullopt with `error` naming the
// word when a name has no value.
std::optional<std::vector<std::string>> expand_command(const StationFile &file, const Board &board,
                                                       std::string &error,
                                                       const AttemptIds &ids = {});

// Which of the ids a record is checked against the template hands the
// command: a record can only be held to what its command was told.
struct HandedIds {
    bool station = false, board = false, run_id = false;
    // {limits}, or the limits on standard input.
    bool limits = false;
};
HandedIds handed_ids(const StationFile &file);

// A database URL from the station file or the command line: SQLite paths
// made relative to `base`, server URLs as they are.
std::string resolve_database(const std::string &url, const std::filesystem::path &base);

// Where records wait while the database is away, unless one is named: beside
// a SQLite file (its name + ".spool"), else beside the station file.
std::filesystem::path default_spool(const std::string &database,
                                    const std::filesystem::path &station_file);

} // namespace station
