// The report of a line's day, timed: a made-up day of records stored through
// the station's storage into SQLite, then the report built from them (the
// database's report data and the page), as the station's report command
// builds it. A measurement, not a test.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/perf/line_day.h"
#include "station/report/data.h"
#include "station/report/file.h"
#include "station/report/lines.h"
#include "station/report/report.h"
#include "station/storage/storage.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Sorts its own copy, so the caller's order stays. An even count gives the mean of the middle two:
// 1, 2, 4, 9 gives 3. The list must not be empty, which the positive check on --runs ensures here.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int run(int argc, char **argv) {
    CLI::App app{"The report of a line's day, timed."};
    std::size_t records = 100000;
    int runs = 3;
    std::string work;
    app.add_option("--records", records, "records of the day")->check(CLI::PositiveNumber);
    app.add_option("--runs", runs, "times the report is built")->check(CLI::PositiveNumber);
    app.add_option("--work", work, "directory for the database and the page")->required();
    // Returns from run at once on a bad option or --help, before a file is touched.
    CLI11_PARSE(app, argc, argv);
    using namespace station::report;
    fs::create_directories(work);
    const fs::path db = fs::path(work) / "report-bench.db";
    // Records left by an earlier run would add to the DUT count checked below, so the database
    // goes together with its WAL and shared-memory files. Removing a file that does not exist is
    // no error.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        fs::remove(db.string() + suffix);
    }
    std::fprintf(stderr, "perf_report: storing %zu records\n", records);
    // The whole day is built in memory before the clock starts, so the store rate leaves out the
    // cost of making the records.
    const auto day = perf::line_day(records, 1);
    const auto storage = station::open_storage("sqlite:" + db.string());
    auto start = clock_type::now();
    for (const auto &record : day) {
        storage->store(record);
    }
    const double store_s = seconds_since(start);

    // Read once, outside the timed rounds.
    const std::string chartjs = read_file(chartjs_path);
    std::vector<double> data_s, total_s;
    std::size_t page_bytes = 0;
    const std::string page = (fs::path(work) / "report-bench.html").string();
    for (int i = 0; i < runs; ++i) {
        start = clock_type::now();
        // The result is dropped; only the time taken counts.
        gather(*storage, {});
        data_s.push_back(seconds_since(start));
        // The page as the station writes it: the summaries again, then the
        // DUTs as they are read.
        const auto page_start = clock_type::now();
        write_streamed(page,
                       [&](const Sink &put) { write_report(*storage, {}, chartjs, "bench", put); });
        // Counted from page_start, so the separate gather above is not part of the report's time.
        total_s.push_back(seconds_since(page_start));
        // Each round overwrites this, and the size printed is the last round's.
        page_bytes = fs::file_size(page);
    }
    std::size_t duts = 0;
    // An untimed check that the report covers the whole day: with 100000 records it must visit
    // 100000 DUTs, or the run ends with 1 before any figure is printed.
    storage->each_dut({}, [&](const nlohmann::json &) { ++duts; });
    if (duts != records) {
        std::fprintf(stderr, "perf_report: the report counts %zu DUTs of %zu\n", duts, records);
        return 1;
    }
    const double total = median(total_s);
    std::printf("\nreport of a line's day (%zu records, SQLite; median of %d)\n", records, runs);
    // Storing 100000 records in 50 s would print 2000 /s.
    std::printf("  %-44s %10.0f /s\n", "records stored (one transaction each)",
                static_cast<double>(records) / store_s);
    std::printf("  %-44s %10.3f s\n", "summaries from the database", median(data_s));
    // The target is judged on the median, so with three rounds one slow round cannot miss it
    // alone. A miss is only printed; the exit status stays 0.
    std::printf("  %-44s %10.3f s   target < 5 s: %s\n", "report built", total,
                total < 5 ? "met" : "MISSED");
    std::printf("  %-44s %10.0f KiB\n", "page size", static_cast<double>(page_bytes) / 1024);
    return 0;
}

} // namespace

// Exceptions from the options' setup, the files or the storage end here as one line on stderr and
// status 1.
int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "perf_report: %s\n", e.what());
        return 1;
    }
}
