// merrow-station: the line's program. It tests the boards of a station file,
// keeps every record in a database, and answers for a DUT's history, the
// yield and the report of a day or a shift.
#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

#include "station/commands.h"
#include "station/storage/time_text.h"

namespace {

// A window as the command line gives it, in the line's zone.
struct Window {
    // These hold the times and the zone as typed. resolve turns the times into filter.since and
    // filter.until, while --station is written straight into the filter.
    std::optional<std::string> since, until, day, tz;
    station::Filter filter;
};

// CLI11 keeps references to the fields of w and fills them during parse, so w has to outlive that
// call.
void add_window(CLI::App *sub, Window &w) {
    sub->add_option("--since", w.since,
                    "only attempts that started at or after this time (2026-12-24, "
                    "\"2026-12-24 06:00\", or UTC with Z)");
    sub->add_option("--until", w.until, "only attempts that started before this time");
    // get_option finds only options already added, so --day must come after the two it excludes.
    // Giving it together with either of them makes parse throw.
    sub->add_option("--day", w.day, "only attempts of this day (2026-12-24)")
        ->excludes(sub->get_option("--since"))
        ->excludes(sub->get_option("--until"));
    sub->add_option("--tz", w.tz, "the line's time zone (Europe/Berlin); default the machine's");
    sub->add_option("--station", w.filter.station, "only attempts of this station");
}

// The zone first, then the times read in it; false with a message otherwise.
bool resolve(Window &w) {
    if (!station::use_time_zone(w.tz.value_or(""))) {
        std::cerr << "merrow-station: --tz: no such time zone: " << *w.tz << "\n";
        return false;
    }
    // An option not given leaves its bound empty and counts as success; only a text that was given
    // and cannot be read fails.
    const auto read = [](const std::optional<std::string> &text, const char *option,
                         std::optional<std::string> &out) {
        if (!text)
            return true;
        out = station::line_time(*text);
        if (!out)
            std::cerr << "merrow-station: " << option << ": not a time (2026-12-24, "
                      << "\"2026-12-24 06:00\" or 2026-12-24T05:00:00Z): " << *text << "\n";
        return out.has_value();
    };
    if (w.day) {
        // The length of ten lets through "2026-12-24" but not "2026-12-24 06:00", which line_time
        // would also read.
        w.filter.since = w.day->size() == 10 ? station::line_time(*w.day) : std::nullopt;
        w.filter.until = w.filter.since ? station::end_of_day(*w.day) : std::nullopt;
        // A day that gave no since gives no until either, so testing until alone covers both
        // steps.
        if (!w.filter.until)
            std::cerr << "merrow-station: --day: not a date (2026-12-24): " << *w.day << "\n";
        return w.filter.until.has_value();
    }
    // The && stops at the first time that cannot be read, so one message is printed even when both
    // are wrong.
    return read(w.since, "--since", w.filter.since) && read(w.until, "--until", w.filter.until);
}

} // namespace

// Binds the options to locals, parses, then passes the values to the subcommand that was given.
// history, yield and report set the time zone before they start; run goes straight to its command.
int main(int argc, char **argv) {
    CLI::App app{"merrow-station: tests a station's boards and keeps their records"};
    // Exactly one subcommand is needed: parse throws without one, which ends in status 2.
    app.require_subcommand(1);

    std::string station_file;
    // No default here, so run_command can tell whether --db was given. The other subcommands start
    // from default_database.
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
    // The check runs inside parse, so 0 or 1025 is refused before run_command is called. Without
    // the option the value stays empty.
    run->add_option("--parallel", parallel, "boards tested at once")->check(CLI::Range(1, 1024));

    std::string history_key;
    std::string history_db = station::default_database;
    std::optional<std::string> history_tz;
    station::HistoryOptions history_options;
    CLI::App *history =
        app.add_subcommand("history", "the attempts of a DUT or a slot, newest first");
    history->add_option("KEY", history_key, "the DUT's serial, or a slot (a board's id or MAC)")
        ->required();
    history->add_option("--db", history_db, "database URL");
    // Without the option the limit keeps the 50 set in HistoryOptions, since the range is checked
    // only for a value that is given.
    history->add_option("--limit", history_options.limit, "attempts on a page")
        ->check(CLI::Range(1, 100000));
    history->add_option("--older", history_options.older,
                        "the page after this one (as the last page named it)");
    history->add_option("--tz", history_tz, "the line's time zone; default the machine's");
    history->add_flag("--json", history_options.json, "print each record as one JSON line");

    Window yield_window;
    std::string yield_db = station::default_database;
    bool yield_json = false;
    bool yield_hourly = false;
    CLI::App *yield = app.add_subcommand("yield", "the line's figures per station and in total");
    add_window(yield, yield_window);
    yield->add_option("--db", yield_db, "database URL");
    yield->add_flag("--hourly", yield_hourly, "per station and hour");
    yield->add_flag("--json", yield_json, "print the figures as JSON");

#ifdef MERROW_STATION_REPORT
    // The branch that runs the report uses these variables and the report pointer, so it stands
    // under the same macro further down.
    Window report_window;
    std::string report_db = station::default_database;
    std::string report_out;
    CLI::App *report =
        app.add_subcommand("report", "write the report of a day or a shift as one HTML file");
    add_window(report, report_window);
    report->add_option("--db", report_db, "database URL");
    report->add_option("--out", report_out, "the HTML file to write")->required();
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help or the error and returns 0 for help, other codes for errors.
        const int shown = app.exit(e);
        // Help asked for is success; anything else wrong on the line is 2.
        return shown == 0 ? 0 : 2;
    }

    if (run->parsed()) {
        return station::run_command(station_file, run_db, spool, run_json, parallel);
    }
    if (history->parsed()) {
        // The zone is set before the command runs, because the table's heading and start times are
        // written in it.
        if (!station::use_time_zone(history_tz.value_or(""))) {
            std::cerr << "merrow-station: --tz: no such time zone: " << *history_tz << "\n";
            return 2;
        }
        return station::history_command(history_db, history_key, history_options);
    }
    if (yield->parsed()) {
        // A bad window ends here, with the message already printed by resolve, before the database
        // is touched.
        if (!resolve(yield_window))
            return 2;
        return station::yield_command(yield_db, yield_window.filter, yield_hourly, yield_json);
    }
#ifdef MERROW_STATION_REPORT
    if (report->parsed()) {
        if (!resolve(report_window))
            return 2;
        return station::report_command(report_db, report_window.filter, report_out);
    }
#endif
    // parse returns normally only with a subcommand, so this is reached only when one has been
    // added without a branch above.
    return 2;
}
