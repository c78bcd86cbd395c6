// perf_figures: the line's questions at scale (scripts/bench.sh). SQLite
// databases of 10 000, 100 000 and 1 000 000 records, ten thousand a day
// (filled by SQL in one transaction, not through the station), then the
// installed program's answers for one day in the middle: report, yield and
// the history of one DUT and of one slot, each a process of its own, its
// time and peak memory the best of `runs`. It measures; it passes or fails
// nothing.
#include <CLI/CLI.hpp>

#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "station/storage/sqlite_database.h"
#include "station/storage/storage.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Sets both the spacing of the generated runs and the number of days a database spans, so the day
// picked for the questions holds ten thousand records as long as both uses read it from here.
constexpr long per_day = 10000;
// The same number stands as a literal in the SQL of fill_sql; change the two together, or the
// chosen day no longer falls inside the data.
constexpr std::time_t first_day = 1796083200; // 2026-12-01T00:00:00Z
// These only choose the word met or MISSED in the printed row; a miss leaves the exit status at 0.
constexpr double report_target_s = 1.0, report_target_mb = 100.0, history_target_s = 0.05;
// The page of a week of 16 stations (100 000 records) stays a few megabytes.
constexpr double page_target_mb = 3.0;

// Every row by SQL: a record per run (a compact one, with its steps and
// limits), its two reference limits; one DUT in twenty failed and tested
// again at the next run, one run in fifty an ERROR, st-2 weaker by 15 dB.
std::string fill_sql(long records) {
    const std::string n = std::to_string(records);
    // With 10000 records a day the step is 8.64 s, so row 0 starts at midnight, row 9999 at
    // 23:59:51.36 and row 10000 at the next midnight. Each day therefore begins on a multiple of
    // per_day.
    const std::string step = std::to_string(86400.0 / per_day);
    // The recursive query counts from 0 to records - 1, and the temporary table keeps the computed
    // columns so that a run and its two limit rows agree on run_id and signal. Row 40, for
    // example, is SN-40, attempt 1, FAIL on st-9; row 41 is again SN-40, attempt 2, PASS on st-10.
    // The FAIL and ERROR patterns cannot meet, since a multiple of 20 never leaves 7 when divided
    // by 50.
    return R"sql(
CREATE TEMP TABLE made AS
WITH RECURSIVE i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < )sql" +
           n + R"sql( - 1)
SELECT n,
  printf('%08x-0000-4000-8000-%012x', 20261201, n) AS run_id,
  'st-' || (n % 16 + 1) AS station,
  'b' || (n % 16) AS slot,
  'SN-' || CASE WHEN n % 20 = 1 THEN n - 1 ELSE n END AS dut,
  CASE WHEN n % 20 = 1 THEN 2 ELSE 1 END AS attempt,
  strftime('%Y-%m-%dT%H:%M:%fZ', 1796083200 + n * )sql" +
           step + R"sql(, 'unixepoch') AS start_at,
  strftime('%Y-%m-%dT%H:00:00Z', 1796083200 + n * )sql" +
           step + R"sql(, 'unixepoch') AS start_hour,
  CASE WHEN n % 20 = 0 THEN 'FAIL' WHEN n % 50 = 7 THEN 'ERROR' ELSE 'PASS' END AS outcome,
  CASE WHEN n % 20 = 0 THEN 'limit-reference' WHEN n % 50 = 7 THEN 'time-out' END AS cause,
  5800 + n % 900 AS duration_ms,
  -40 - n % 17 - CASE WHEN n % 16 = 1 THEN 15 ELSE 0 END AS signal
FROM i;
INSERT INTO runs (run_id, station, board_id, board_mac, board_serial, host_version,
  plugin_build_id, limits_file, start_at, start_hour, end_at, duration_ms, outcome, cause,
  record, dut, slot, attempt)
SELECT run_id, station, slot, NULL, NULL, '0.1', '0123abcd', 'limits.toml', start_at,
  start_hour, start_at, duration_ms, outcome, cause,
  printf('{"schema":"merrow-record/1","run_id":"%s","station":"%s","board":{"id":"%s",'
    || '"mac":null,"machine_id":null,"serial":null,"hostname":null},"dut":{"serial":"%s",'
    || '"slot":"%s","attempt":%d},"start":"%s","end":"%s","duration_ms":%d,"steps":['
    || '{"index":0,"name":"open","duration_ms":900,"outcome":"PASS","cause":null,"output":"up"},'
    || '{"index":1,"name":"scan","duration_ms":4100,"outcome":"%s","cause":%s,'
    || '"output":"scan: missing AP\n"}],"limits":[{"kind":"reference","name":"bench-24",'
    || '"band":"2.4","measured":%d,"min":-70,"max":-10,"outcome":"PASS"}],"outcome":"%s",'
    || '"cause":%s,"log":null}',
    run_id, station, slot, dut, slot, attempt, start_at, start_at, duration_ms, outcome,
    CASE WHEN cause IS NULL THEN 'null' ELSE '"' || cause || '"' END, signal, outcome,
    CASE WHEN cause IS NULL THEN 'null' ELSE '"' || cause || '"' END),
  dut, slot, attempt
FROM made;
INSERT INTO limits (run_id, limit_index, kind, name, band, ssid, bssid, step, measured,
  measured_value, min_value, max_value, outcome)
SELECT run_id, 0, 'reference', 'bench-24', '2.4', 'bench-24', NULL, NULL, signal, signal, -70,
  -10, 'PASS' FROM made;
INSERT INTO limits (run_id, limit_index, kind, name, band, ssid, bssid, step, measured,
  measured_value, min_value, max_value, outcome)
SELECT run_id, 1, 'reference', 'bench-5g', '5', 'bench-5g', NULL, NULL, signal - 5, signal - 5,
  -60, -15, 'PASS' FROM made;
DROP TABLE made;
)sql";
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Measured {
    // Starts far above any real figure so that the first run replaces it. Each minimum is taken on
    // its own, so the time and the memory may come from different runs.
    double seconds = 1e9, peak_mb = 1e9;
};

// The program run `runs` times with its output thrown away: the best time and
// the least peak resident memory (ru_maxrss of the child).
Measured measure(const std::vector<std::string> &argv, int runs) {
    Measured best;
    for (int r = 0; r < runs; ++r) {
        // Taken before the fork, so the figure includes starting the process, loading the program
        // and its exit, as a user at the shell would wait for it.
        const auto start = Clock::now();
        std::fflush(stdout); // not written twice by the child
        const pid_t pid = fork();
        if (pid == 0) {
            // execv wants an array of non-const pointers ended by a null. The pointers borrow the
            // strings of argv, which stay alive until the program image is replaced.
            std::vector<char *> args;
            args.reserve(argv.size() + 1);
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            // Only standard output is discarded; error messages of the measured program still
            // reach the terminal.
            if (std::freopen("/dev/null", "w", stdout) == nullptr)
                _exit(126);
            // No PATH search takes place, so the first argument has to be a path to the program.
            // The call returns only when it fails, and _exit then ends the child without running
            // the parent's exit handlers or flushing copied buffers.
            execv(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        // A failed fork, a death by signal or a non-zero exit ends the whole benchmark by
        // exception, so a question that failed quickly is never counted as a good time. The
        // message reads argv[1], so callers pass at least two words.
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
        best.seconds = std::min(best.seconds, seconds_since(start));
        // Linux gives ru_maxrss in KiB, and wait4 reports it for this child alone, not as a
        // maximum over the earlier ones.
        best.peak_mb = std::min(best.peak_mb, static_cast<double>(usage.ru_maxrss) / 1024);
    }
    return best;
}

void row(const std::string &what, const Measured &m, const std::string &target) {
    std::printf("  %-44s %9.3f s %8.1f MB  %s\n", what.c_str(), m.seconds, m.peak_mb,
                target.c_str());
}

// CLI11_PARSE returns from this function itself on --help or a bad option; later failures leave as
// exceptions for main to report.
int run(int argc, char **argv) {
    CLI::App app{"perf_figures: report, yield and history at a line's scale"};
    std::string work, station;
    std::vector<long> sizes = {10000, 100000, 1000000};
    int runs = 3;
    app.add_option("--work", work, "directory for the databases")->required();
    app.add_option("--station", station, "the merrow-station program")->required();
    app.add_option("--records", sizes, "database sizes");
    app.add_option("--runs", runs, "runs of each question")->check(CLI::PositiveNumber);
    long page_records = 0;
    std::string draw;
    app.add_option("--page-records", page_records,
                   "records of one window for the page (a database of that size, no window)");
    app.add_option("--draw", draw, "page_draw.py: the time until Chromium has drawn the page");
    CLI11_PARSE(app, argc, argv);
    fs::create_directories(work);
    for (const long records : sizes) {
        const std::string db = (fs::path(work) / ("figures-" + std::to_string(records) + ".db"));
        // The write-ahead log and shared-memory files belong to the old database and must go with
        // it. Removing a file that is not there is no error.
        for (const char *suffix : {"", "-wal", "-shm"})
            fs::remove(db + suffix);
        const auto fill_start = Clock::now();
        // The local string named station does not hide the namespace, because a name before :: is
        // looked up only among namespaces, types and templates. The tables must exist before the
        // script below inserts into them.
        station::open_storage("sqlite:" + db); // the schema, as a station makes it
        {
            auto sql = station::db::open_sqlite(db);
            sql->begin();
            sql->script(fill_sql(records));
            sql->commit();
            // Run after the commit so that the query planner's statistics describe the filled
            // tables. It counts towards the fill time, not towards the questions.
            sql->script("ANALYZE");
        }
        const double fill_s = seconds_since(fill_start);
        // The middle day of those from 1 December 2026, ten thousand records a day.
        const long days = std::max(1L, records / per_day);
        // Integer division keeps this at a midnight: 1 000 000 records make 100 days, and 50 days
        // after the first is 2027-01-20. Fewer than per_day records count as one day, which gives
        // the first day itself.
        const std::time_t middle = first_day + days / 2 * 86400;
        std::tm fields{};
        gmtime_r(&middle, &fields);
        char day[16];
        std::strftime(day, sizeof day, "%Y-%m-%d", &fields);
        // Every size writes the same file, so its length has to be read before the next size's
        // report replaces it.
        const std::string page = (fs::path(work) / "figures-report.html").string();
        std::printf("\n%ld records over %ld days (filled in %.1f s, %.0f MB), the day %s\n",
                    records, days, fill_s, static_cast<double>(fs::file_size(db)) / 1e6, day);
        // The day was formatted in UTC and the data starts at a UTC midnight; another zone here
        // would cut the window across two generated days.
        const std::vector<std::string> window = {"--db", db, "--day", day, "--tz", "UTC"};
        const auto with = [&](std::vector<std::string> head, const std::vector<std::string> &tail) {
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        const Measured report = measure(with({station, "report", "--out", page}, window), runs);
        char target[96];
        // Both limits must hold for met. The buffer is used again for the history row, after this
        // text has been printed.
        std::snprintf(target, sizeof target, "target < %.0f s, < %.0f MB: %s", report_target_s,
                      report_target_mb,
                      report.seconds < report_target_s && report.peak_mb < report_target_mb
                          ? "met"
                          : "MISSED");
        row("report of the day", report, target);
        std::printf("  %-44s %9.0f KiB\n", "its page",
                    static_cast<double>(fs::file_size(page)) / 1024);
        row("yield of the day", measure(with({station, "yield"}, window), runs), "");
        // Rounds the middle record down to a multiple of 20, which is a DUT that failed and was
        // tested again. For 10 000 records that is SN-5000, with the runs of rows 5000 and 5001.
        const std::string dut = "SN-" + std::to_string(records / 2 / 20 * 20);
        const Measured history = measure({station, "history", "--db", db, dut}, runs);
        std::snprintf(target, sizeof target, "target < %.0f ms: %s", history_target_s * 1000,
                      history.seconds < history_target_s ? "met" : "MISSED");
        row("history of one DUT", history, target);
        // Slot b3 holds one record in sixteen, 62 500 of 1 000 000, where the DUT above has only
        // two.
        row("history of a slot, its first page",
            measure({station, "history", "--db", db, "b3"}, runs), "");
    }
    if (page_records > 0) {
        const std::string db =
            (fs::path(work) / ("figures-" + std::to_string(page_records) + ".db"));
        // The file may come from the loop above or from an earlier run with the same work
        // directory.
        if (!fs::exists(db))
            throw std::runtime_error("no database of " + std::to_string(page_records) +
                                     " records: give --records " + std::to_string(page_records));
        const std::string page = (fs::path(work) / "figures-window.html").string();
        std::printf("\nthe page of %ld records in its window\n", page_records);
        row("report written", measure({station, "report", "--db", db, "--out", page}, runs), "");
        const auto bytes = static_cast<double>(fs::file_size(page));
        // The size is shown in KiB but judged in millions of bytes: 2929 KiB is 2 999 296 bytes
        // and meets 3 MB, 2930 KiB is 3 000 320 and misses it.
        std::printf("  %-44s %9.0f KiB   target < %.0f MB: %s\n", "its page", bytes / 1024,
                    page_target_mb, bytes < page_target_mb * 1e6 ? "met" : "MISSED");
        if (!draw.empty()) {
            std::fflush(stdout);
            // Debian's own Python, which has Debian's selenium.
            const std::string command = "/usr/bin/python3 " + draw + " " + page;
            std::FILE *out = popen(command.c_str(), "r");
            char line[128] = "";
            // The script must print at least one line and exit with 0; pclose waits for it and
            // gives that status.
            if (out == nullptr || std::fgets(line, sizeof line, out) == nullptr || pclose(out) != 0)
                throw std::runtime_error("page_draw.py failed");
            // The format has no newline of its own because fgets keeps the one the script printed.
            std::printf("  %-44s %s", "drawn in Chromium (every chart)", line);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "perf_figures: %s\n", e.what());
        return 1;
    }
}
