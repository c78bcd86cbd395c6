// perf_storage: the station's database in the benchmark (scripts/bench.sh).
// Records of the real size (a record from a run of the simulated board, about
// 13 KB) stored per second on SQLite and on a private PostgreSQL: one
// transaction each, and 16 finishing together in one, beside one bare row per
// transaction on the same connection settings (the rate the engine allows at
// the station's durability); on SQLite, the pages a record alone makes
// durable and the rate of bare commits of as many pages, which bounds one at
// a time whatever the station's work; a line's peak of 16 stations writing one
// PostgreSQL at once; and the time of report_data over a day of 100 000
// records: the figures the report page draws (its HTML is rendered from them,
// outside this measurement). It measures; it passes or fails nothing.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Only printed in the target column: no measured time is compared with it, so a slow report does
// not change the exit status.
constexpr double report_target_s = 5.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A board's record as the host writes it: 5 steps, 8 access points on both
// bands, 2 reference limits; one run in ten fails, one in fifty is an error.
json record(long n) {
    char id[64];
    // The counter fills the last 12 hex digits of the id, so each n from 0 up has its own run_id:
    // n = 255 ends in 0000000000ff.
    std::snprintf(id, sizeof id, "10000000-0000-4000-8000-%012lx", n);
    char start[64];
    // Spreads 100 000 records evenly over one day. The multiplication comes first because n /
    // 100000 would be 0 for all of them. n = 50000 gives second 43200, 12:00:00, and n = 99999
    // gives 86399, 23:59:59; larger n would run past the day. With n % 1000 as the milliseconds,
    // start times rise with n.
    const long second = n * 86400 / 100000;
    std::snprintf(start, sizeof start, "2026-12-24T%02ld:%02ld:%02ld.%03ldZ", second / 3600,
                  second / 60 % 60, second % 60, n % 1000);
    // The two cases never meet, since a number with n % 50 == 7 ends in 7 and a failing one ends
    // in 3. Of 100 records 10 fail (3, 13, ...), 2 are errors (7 and 57) and 88 pass.
    const bool fail = n % 10 == 3;
    const bool error = n % 50 == 7;
    const char *outcome = error ? "ERROR" : fail ? "FAIL" : "PASS";
    const json cause = error ? json("no-record") : fail ? json("no-5ghz-ap") : json(nullptr);
    static const char *const names[] = {"open", "scan", "show-all", "band-check", "close"};
    json steps = json::array();
    // A failing record carries its FAIL and the cause in step 3, band-check, alone. An ERROR
    // record keeps five passing steps and shows its cause only at the top level.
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
    // Even i is on 2.4 GHz and odd i on 5 GHz, four of each, which has to agree with the fixed
    // count_per_band below. The signal moves between -40 and -69: n = 25, i = 7 gives 32 % 30 = 2,
    // so -42.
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
    // The band is read from the seventh character of the name, '2' in bench-24 and '5' in bench-5,
    // so another name has to keep its digit in that place.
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
    // nlohmann::json turns a braced list of pairs that each begin with a string into an object,
    // hence the nested braces; steps, aps and limits start from json::array() to stay arrays. As 4
    // divides 16, a board is always seen at the same station: b5 only at st-2.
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

// A record of a real run, made the n-th of its own: its id, board and time.
class RealRecords {
  public:
    explicit RealRecords(const std::string &path) {
        std::ifstream in(path);
        record_ = json::parse(in, nullptr, false);
        if (!record_.is_object() || !record_.contains("steps"))
            throw std::runtime_error("no record in " + path);
    }
    json operator()(long n) const {
        json r = record_;
        const json shape = record(n);
        for (const char *key : {"run_id", "start", "end", "outcome", "cause"})
            r[key] = shape[key];
        r["board"]["id"] = shape["board"]["id"];
        r["station"] = shape["station"];
        return r;
    }
    std::size_t bytes() const { return record_.dump().size(); }

  private:
    json record_;
};

// Stores `count` records from `first` on, `together` a transaction, as the
// station delivers them: each with the text its spool file holds; records per
// second.
double store_rate(const std::string &url, const RealRecords &records, long first, long count,
                  long together) {
    auto storage = station::open_storage(url);
    std::vector<json> batch;
    std::vector<std::string> texts;
    double busy = 0;
    for (long n = first; n < first + count;) {
        batch.clear();
        texts.clear();
        for (const long end = std::min(first + count, n + together); n < end; ++n) {
            batch.push_back(records(n));
            texts.push_back(batch.back().dump(-1, ' ', false, json::error_handler_t::replace));
        }
        const auto start = Clock::now();
        const station::Batch done = storage->store_all(batch, texts);
        busy += seconds_since(start);
        if (!done.error.empty())
            throw std::runtime_error(done.error);
        for (const auto fate : done.fates)
            if (fate != station::Batch::Fate::stored)
                throw std::runtime_error("a record was not stored");
    }
    return static_cast<double>(count) / busy;
}

// One small row per transaction through the station's own connection and
// settings: what the engine commits per second at that durability.
double bare_rate(station::db::Database &db, long count, bool keep_table = false) {
    db.script("CREATE TABLE IF NOT EXISTS bare (id BIGINT PRIMARY KEY, v TEXT)");
    const auto start = Clock::now();
    for (long n = 0; n < count; ++n) {
        db.begin();
        db.execute("INSERT INTO bare (id, v) VALUES ($1, $2)",
                   {static_cast<std::int64_t>(n), std::string("x")});
        db.commit();
    }
    const double rate = static_cast<double>(count) / seconds_since(start);
    if (!keep_table)
        db.script("DROP TABLE bare");
    return rate;
}

// A line's peak: `stations` writers on one database at once, each storing
// `groups` times `together` records finishing together. Records per second
// over the whole; throws unless every record is stored once.
double line_peak(const std::string &url, station::db::Database &db, const RealRecords &records,
                 long first, int stations, long together, long groups) {
    const long per_station = together * groups;
    std::vector<std::string> errors(static_cast<std::size_t>(stations));
    std::vector<std::thread> writers;
    const auto start = Clock::now();
    for (int s = 0; s < stations; ++s)
        writers.emplace_back([&, s] {
            try {
                store_rate(url, records, first + s * per_station, per_station, together);
            } catch (const std::exception &e) {
                errors[static_cast<std::size_t>(s)] = e.what();
            }
        });
    for (std::thread &t : writers)
        t.join();
    const double seconds = seconds_since(start);
    for (const std::string &e : errors)
        if (!e.empty())
            throw std::runtime_error("a station failed: " + e);
    const long total = stations * per_station;
    const auto rows = db.query("SELECT COUNT(*), COUNT(DISTINCT run_id) FROM runs WHERE run_id "
                               ">= $1 AND run_id <= $2",
                               {record(first)["run_id"].get<std::string>(),
                                record(first + total - 1)["run_id"].get<std::string>()});
    if (station::db::as_int(rows.at(0).at(0)) != total ||
        station::db::as_int(rows.at(0).at(1)) != total)
        throw std::runtime_error("the line's peak stored " +
                                 std::to_string(station::db::as_int(rows.at(0).at(0))) +
                                 " records, not " + std::to_string(total) + " once each");
    return static_cast<double>(total) / seconds;
}

// The day's records in large transactions: a fill, not a measurement.
void fill(station::db::Database &db, long first, long count) {
    station::db::migrate(db);
    for (long n = first; n < first + count;) {
        db.begin();
        // The inner loop advances n itself, and end is fixed once per transaction. With first =
        // 1000 and count = 99000 this makes 49 transactions of 2000 records and a last one of
        // 1000. A count of zero or less inserts nothing.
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

// One row of `bytes` rewritten per transaction, `count` times: commits of
// about a page per page size of bytes that need no more of the file, as a
// record's mostly rewrite the pages of its indexes and tables.
double rewrite_rate(station::db::Database &db, long count, std::size_t bytes) {
    const std::string texts[] = {std::string(bytes, 'x'), std::string(bytes, 'y')};
    db.begin();
    db.script("CREATE TABLE IF NOT EXISTS large (id BIGINT PRIMARY KEY, v TEXT)");
    db.execute("INSERT INTO large (id, v) VALUES (0, $1) ON CONFLICT (id) DO NOTHING", {texts[0]});
    db.commit();
    const auto start = Clock::now();
    for (long n = 0; n < count; ++n) {
        db.begin();
        db.execute("UPDATE large SET v = $1 WHERE id = 0", {texts[(n + 1) % 2]});
        db.commit();
    }
    return static_cast<double>(count) / seconds_since(start);
}

double page_size(station::db::Database &db) {
    return static_cast<double>(station::db::as_int(db.query("PRAGMA page_size", {}).at(0).at(0)));
}

// SQLite: the pages a commit makes durable, each a frame of the WAL, on
// average over `times` commits of `write`.
template <class Write>
double pages_per_commit(station::db::Database &db, const fs::path &file, long times,
                        Write &&write) {
    db.script("PRAGMA wal_checkpoint(TRUNCATE)");
    const fs::path wal = file.string() + "-wal";
    if (fs::exists(wal) && fs::file_size(wal) != 0)
        throw std::runtime_error("the WAL was not emptied");
    write();
    const double page = page_size(db);
    constexpr double header = 32, frame_header = 24;
    return (static_cast<double>(fs::file_size(wal)) - header) / (page + frame_header) /
           static_cast<double>(times);
}

// The widths are those of the heading printed in measure; change both together or the columns no
// longer line up.
void row(const std::string &what, const std::string &value, const std::string &target) {
    std::printf("%-46s %14s  %s\n", what.c_str(), value.c_str(), target.c_str());
}

// Rounds to the given decimals, so fixed(5.0, 0) is "5". Text beyond 31 characters would be cut
// off, not overflow the buffer.
std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// One database reached in two ways: url goes to station::open_storage, open with open_argument
// gives the bare Database for the fill. Both must lead to the same data. SQLite takes "sqlite:"
// plus the path in the first and the plain path in the second; PostgreSQL takes its URL in both.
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
    std::string real = MERROW_REAL_RECORD;
    long stores = 1000;
    long day = 100000;
    int rounds = 3;
    int stations = 16;
    long groups = 8;
    app.add_option("--work", work, "directory for the databases")->required();
    app.add_option("--record", real, "a record of a real run, the size stored");
    app.add_option("--stations", stations, "PostgreSQL's line peak: stations at once");
    app.add_option("--groups", groups, "PostgreSQL's line peak: batches of 16 per station");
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
        const RealRecords records(real);
        std::printf("%-46s %14s  %s\n", "station database", "measured", "target");
        std::printf("records of %zu bytes; SQLite: WAL, synchronous=FULL; PostgreSQL: "
                    "synchronous_commit on, fsync on\n",
                    records.bytes());
        for (const Engine &engine : engines) {
            // The tables made first, so that the bare rows pay for no migration.
            auto db = engine.open(engine.open_argument);
            station::db::migrate(*db);
            const std::string name = engine.name;
            // A shared machine's flushes vary several times over within a
            // minute: each rate is set against bare rows measured just before
            // and after it.
            double bare = bare_rate(*db, stores);
            row(name + ": bare rows per second", fixed(bare, 0), "one row a transaction");
            for (const long together : {1L, 16L}) {
                const double rate =
                    store_rate(engine.url, records, together == 1 ? 0 : stores, stores, together);
                const double after = bare_rate(*db, stores);
                const double beside = (bare + after) / 2;
                row(name + ": records per second, " +
                        (together == 1 ? std::string("one at a time") : "16 together"),
                    fixed(rate, 0) + " = " + fixed(rate / beside, 2) + " x",
                    ">= 0.50 x the bare rows beside it (" + fixed(beside, 0) + ")");
                bare = after;
            }
            long used = 2 * stores;
            if (name == "SQLite") {
                // What bounds one at a time: bare commits that make as many
                // pages durable as a record's alone, with none of its work.
                constexpr long lone = 20;
                const double pages = pages_per_commit(*db, engine.open_argument, lone, [&] {
                    store_rate(engine.url, records, used, lone, 1);
                });
                used += lone;
                const auto bytes =
                    static_cast<std::size_t>(std::max(0.0, pages - 2) * page_size(*db));
                rewrite_rate(*db, 2, bytes); // the row's pages made first
                const double large_pages = pages_per_commit(
                    *db, engine.open_argument, lone, [&] { rewrite_rate(*db, lone, bytes); });
                db->script("CREATE TABLE bare (id BIGINT PRIMARY KEY, v TEXT)");
                const double small_pages = pages_per_commit(*db, engine.open_argument, lone,
                                                            [&] { bare_rate(*db, lone, true); });
                db->script("DROP TABLE bare");
                const double large = rewrite_rate(*db, stores, bytes);
                const double after = bare_rate(*db, stores);
                const double beside = (bare + after) / 2;
                db->script("DROP TABLE large");
                row(name + ": a record alone, pages made durable", fixed(pages, 1),
                    "a bare row: " + fixed(small_pages, 1));
                row(name + ": bare commits of " + fixed(large_pages, 1) + " pages per second",
                    fixed(large, 0) + " = " + fixed(large / beside, 2) + " x",
                    "bounds one at a time: its pages, none of its work");
                bare = after;
            }
            if (name == "PostgreSQL") {
                row(name + ": line peak, " + std::to_string(stations) + " stations x 16",
                    fixed(line_peak(engine.url, *db, records, used, stations, 16, groups), 0),
                    "every record stored once");
                used += stations * 16 * groups;
            }
            const auto start = Clock::now();
            fill(*db, used, std::max(0L, day - used));
            db.reset();
            std::fprintf(stderr, "%s: %ld records filled in %.1f s\n", engine.name,
                         std::max(day, used), seconds_since(start));
            row(name + ": report_data of " + std::to_string(std::max(day, used)) + " records",
                fixed(report_seconds(engine.url, std::max(day, used), rounds), 2) + " s",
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
    // Catches what measure throws outside its own try block, for instance while the absolute work
    // path is made.
    try {
        return measure(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "perf_storage: %s\n", e.what());
        return 1;
    }
}
