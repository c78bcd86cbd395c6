// merrow-station: the line's program. It tests the boards of a station file,
// keeps every record in a database, and answers for a board's history, the
// yield and the report of the day.
#include <CLI/CLI.hpp>

#include <optional>
#include <regex>
#include <string>

#include "station/commands.h"

namespace {

// A time on the command line: ISO 8601 UTC, or a whole day.
const CLI::Validator time_text(
    [](const std::string &t) -> std::string {
        static const std::regex form(
            R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])(T([01]\d|2[0-3]):[0-5]\d:[0-5]\d(\.\d+)?Z)?)");
        return std::regex_match(t, form)
                   ? ""
                   : "not a UTC time (2026-12-24T08:00:00Z) or a date (2026-12-24): " + t;
    },
    "TIME");

void add_filter(CLI::App *sub, station::Filter &filter) {
    sub->add_option("--since", filter.since, "only runs that started at or after this time")
        ->check(time_text);
    sub->add_option("--station", filter.station, "only runs of this station");
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"merrow-station: tests a station's boards and keeps their records"};
    app.require_subcommand(1);

    std::string station_file;
    std::optional<std::string> run_db;
    std::optional<std::string> spool;
    bool run_json = false;
    std::optional<int> parallel;
    CLI::App *run = app.add_subcommand("run", "test the boards of a station file");
    run->add_option("STATION", station_file, "the station file (TOML)")->required();
    run->add_option("--db", run_db, "database URL: sqlite:PATH, a path, or postgresql://...");
    run->add_option("--spool", spool,
                    "where records wait while the database is away (default: the SQLite "
                    "file's path + .spool; with PostgreSQL the station file's path + .spool)");
    run->add_flag("--json", run_json, "print each record as one JSON line");
    run->add_option("--parallel", parallel, "boards tested at once")->check(CLI::Range(1, 1024));

    std::string history_board;
    std::string history_db = station::default_database;
    bool history_json = false;
    CLI::App *history = app.add_subcommand("history", "every run of a board, oldest first");
    history->add_option("BOARD", history_board, "the board's id")->required();
    history->add_option("--db", history_db, "database URL");
    history->add_flag("--json", history_json, "print each record as one JSON line");

    station::Filter yield_filter;
    std::string yield_db = station::default_database;
    bool yield_json = false;
    CLI::App *yield = app.add_subcommand("yield", "tested, passed and failed per station and hour");
    add_filter(yield, yield_filter);
    yield->add_option("--db", yield_db, "database URL");
    yield->add_flag("--json", yield_json, "print the table as JSON");

#ifdef MERROW_STATION_REPORT
    station::Filter report_filter;
    std::string report_db = station::default_database;
    std::string report_out;
    CLI::App *report = app.add_subcommand("report", "write the report of the day as one HTML file");
    add_filter(report, report_filter);
    report->add_option("--db", report_db, "database URL");
    report->add_option("--out", report_out, "the HTML file to write")->required();
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int shown = app.exit(e);
        // Help asked for is success; anything else wrong on the line is 2.
        return shown == 0 ? 0 : 2;
    }

    if (run->parsed()) {
        return station::run_command(station_file, run_db, spool, run_json, parallel);
    }
    if (history->parsed()) {
        return station::history_command(history_db, history_board, history_json);
    }
    if (yield->parsed()) {
        return station::yield_command(yield_db, yield_filter, yield_json);
    }
#ifdef MERROW_STATION_REPORT
    if (report->parsed()) {
        return station::report_command(report_db, report_filter, report_out);
    }
#endif
    return 2;
}
