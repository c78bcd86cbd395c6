// perf_storage: the station's database in the benchmark (scripts/bench.sh).
// Records stored per second through Storage::store (one transaction each, as
// a station stores them) on SQLite and on a private PostgreSQL, and the time
// of report_data over a day of 100 000 records: the figures the report page
// draws (its HTML is rendered from them, outside this measurement). It
// measures; it passes or fails nothing.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench/postgres/server.h"
#include "station/storage/database.h"
#include "station/storage/migrations.h"
#include "station/storage/postgres_database.h"
#include "station/storage/record_rows.h"
#include "station/storage/sqlite_database.h"
#include "station/storage/storage.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double report_target_s = 5.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A board's record as the host writes it: 5 steps, 8 access points on both
// bands, 2 reference limits; one run in ten fails, one in fifty is an error.
json record(long n) {
    char id[64];
    std::snprintf(id, sizeof id, "10000000-0000-4000-8000-%012lx", n);
    char start[64];
    const long second = n * 86400 / 100000;
    std::snprintf(start, sizeof start, "2026-12-24T%02ld:%02ld:%02ld.%03ldZ", second / 3600,
                  second / 60 % 60, second % 60, n % 1000);
    const bool fail = n % 10 == 3;
    const bool error = n % 50 == 7;
    const char *outcome = error ? "ERROR" : fail ? "FAIL" : "PASS";
    const json cause = error ? json("no-record") : fail ? json("no-5ghz-ap") : json(nullptr);
    static const char *const names[] = {"open", "scan", "show-all", "band-check", "close"};
    json steps = json::array();
    for (int i = 0; i < 5; ++i)
        steps.push_back({{"index", i},
                         {"name", names[i]},
                         {"command", i + 1},
                         {"text", std::to_string(i + 1)},
                         {"start", start},
                         {"duration_ms", 120 + i},
                         {"returned", 0},
                         {"result", 0},
                         {"outcome", fail && i == 3 ? "FAIL" : "PASS"},
                         {"cause", fail && i == 3 ? cause : json(nullptr)},
                         {"output", i == 1 ? "scan started\n" : ""}});
    json aps = json::array();
    for (int i = 0; i < 8; ++i) {
        char bssid[24];
        std::snprintf(bssid, sizeof bssid, "02:00:00:00:00:%02x", i);
        aps.push_back({{"bssid", bssid},
                       {"ssid", "ap-" + std::to_string(i)},
                       {"frequency", i % 2 == 0 ? 2412 : 5180},
                       {"band", i % 2 == 0 ? "2.4" : "5"},
                       {"signal", -40 - static_cast<int>((n + i) % 30)}});
    }
    json limits = json::array();
    for (const char *ref : {"bench-24", "bench-5"})
        limits.push_back({{"kind", "reference"},
                          {"name", ref},
                          {"band", ref[6] == '2' ? "2.4" : "5"},
                          {"ssid", ref},
                          {"bssid", nullptr},
                          {"step", nullptr},
                          {"measured", -40 - n % 35},
                          {"min", -70},
                          {"max", -10},
                          {"outcome", "PASS"}});
    return {{"schema", "merrow-record/1"},
            {"run_id", id},
            {"station", "st-" + std::to_string(n % 4 + 1)},
            {"board",
             {{"id", "b" + std::to_string(n % 16)},
              {"mac", "02:00:00:00:01:" + std::to_string(n % 16)},
              {"machine_id", nullptr},
              {"serial", nullptr},
              {"hostname", "board"}}},
            {"host", {{"name", "morve-host"}, {"version", "0.1"}}},
            {"plugin",
             {{"path", "/usr/lib/libmerrow.so"},
              {"build_id", "0123abcd"},
              {"package_version", "0.1-1"},
              {"loaded", true},
              {"registered", true}}},
            {"limits_file", "limits.toml"},
            {"start", start},
            {"end", start},
            {"duration_ms", 9000 + n % 2000},
            {"steps", steps},
            {"measurements",
             {{"access_points", aps},
              {"wifi5g_capable", true},
              {"count_per_band", {{"2.4", 4}, {"5", 4}}}}},
            {"limits", limits},
            {"outcome", outcome},
            {"cause", cause},
            {"log", nullptr}};
}

// Stores `count` records one transaction each; records per second.
double store_rate(const std::string &url, long first, long count) {
    auto storage = station::open_storage(url);
    const auto start = Clock::now();
    for (long n = first; n < first + count; ++n)
        storage->store(record(n));
    return static_cast<double>(count) / seconds_since(start);
}

// The day's records in large transactions: a fill, not a measurement.
void fill(station::db::Database &db, long first, long count) {
    station::db::migrate(db);
    for (long n = first; n < first + count;) {
        db.begin();
        for (const long end = std::min(first + count, n + 2000); n < end; ++n)
            station::db::insert_record(db, record(n));
        db.commit();
    }
}

// The window's figures over the filled database; seconds, the best of `rounds`.
double report_seconds(const std::string &url, long expected, int rounds) {
    auto storage = station::open_storage(url);
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        const json data = storage->figures({}, true);
        best = std::min(best, seconds_since(start));
        const json &t = data["total"];
        const long attempts = t["judged"].get<long>() + t["retests"].get<long>() +
                              t["errors"].get<long>() + t["aborted"].get<long>();
        if (attempts != expected)
            throw std::runtime_error("the figures counted " + std::to_string(attempts) +
                                     " attempts, not " + std::to_string(expected));
    }
    return best;
}

void row(const std::string &what, const std::string &value, const std::string &target) {
    std::printf("%-46s %14s  %s\n", what.c_str(), value.c_str(), target.c_str());
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

struct Engine {
    const char *name;
    std::string url;
    std::unique_ptr<station::db::Database> (*open)(const std::string &);
    std::string open_argument;
};

} // namespace

int measure(int argc, char **argv) {
    CLI::App app{"The station database's figures: records stored per second, report data"};
    std::string work;
    std::string server;
    long stores = 1000;
    long day = 100000;
    int rounds = 3;
    app.add_option("--work", work, "directory for the databases")->required();
    app.add_option("--postgres-server", server, "bench/postgres/server.sh; none: SQLite only");
    app.add_option("--stores", stores, "records stored one by one per engine");
    app.add_option("--report-records", day, "records the report is made from");
    app.add_option("--rounds", rounds, "report_data rounds, the best kept");
    CLI11_PARSE(app, argc, argv);
    // The table and the fill notes on stderr in their order.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const postgres_bench::Server postgres(server, fs::absolute(work) / "postgres");
    try {
        fs::remove_all(work);
        fs::create_directories(work);
        const fs::path sqlite_file = fs::absolute(work) / "line.db";
        std::vector<Engine> engines = {{"SQLite", "sqlite:" + sqlite_file.string(),
                                        station::db::open_sqlite, sqlite_file.string()}};
        if (!server.empty()) {
            // The server runs as another user when the benchmark runs as root.
            fs::permissions(work, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
            const std::string url = postgres.start();
            engines.push_back({"PostgreSQL", url, station::db::open_postgres, url});
        }
        std::printf("%-46s %14s  %s\n", "station database", "measured", "target");
        for (const Engine &engine : engines) {
            row(std::string(engine.name) + ": records stored per second",
                fixed(store_rate(engine.url, 0, stores), 0), "");
            const auto start = Clock::now();
            {
                auto db = engine.open(engine.open_argument);
                fill(*db, stores, day - stores);
            }
            std::fprintf(stderr, "%s: %ld records filled in %.1f s\n", engine.name, day,
                         seconds_since(start));
            row(std::string(engine.name) + ": report_data of " + std::to_string(day) + " records",
                fixed(report_seconds(engine.url, day, rounds), 2) + " s",
                "< " + fixed(report_target_s, 0) + " s (whole report)");
        }
        if (!server.empty())
            postgres.stop();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "perf_storage: %s\n", e.what());
        if (!server.empty()) {
            try {
                postgres.stop();
            } catch (const std::exception &) {
                // Never started: nothing to stop.
            }
        }
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    try {
        return measure(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "perf_storage: %s\n", e.what());
        return 1;
    }
}
