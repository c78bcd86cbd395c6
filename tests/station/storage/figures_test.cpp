// The line's figures over a table of attempt histories: the counter the
// run's summary uses and the database's window queries must give what each
// definition says, alone and all together; the window queries' plans use
// the indexes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "station/storage/figures.h"
#include "station/storage/queries.h"
#include "station/storage/storage.h"
#include "station/storage/time_text.h"
#include "tests/station/storage/engine.h"
#include "tests/station/storage/records.h"

namespace storage_test {
namespace {

using nlohmann::json;

struct History {
    const char *what;
    std::vector<const char *> outcomes; // in the order the attempts started
    station::Figures want;
};

station::Figures f(int tested, int judged, int passed, int first_pass, int retests, int failed,
                   int errors, int aborted) {
    return {tested, judged, passed, first_pass, retests, failed, errors, aborted};
}

const History histories[] = {
    {"pass", {"PASS"}, f(1, 1, 1, 1, 0, 0, 0, 0)},
    {"fail", {"FAIL"}, f(1, 1, 0, 0, 0, 1, 0, 0)},
    // A set-up fault says nothing of the unit: it still passed the first time.
    {"error-then-pass", {"ERROR", "PASS"}, f(1, 1, 1, 1, 0, 0, 1, 0)},
    {"fail-then-pass-on-a-retest", {"FAIL", "PASS"}, f(1, 1, 1, 0, 1, 1, 0, 0)},
    {"aborted", {"ABORTED"}, f(1, 0, 0, 0, 0, 0, 0, 1)},
    // No verdict at all: tested, out of the yields.
    {"only-errors", {"ERROR", "ERROR"}, f(1, 0, 0, 0, 0, 0, 2, 0)},
    // The final verdict is the last one given: an ERROR does not undo a FAIL.
    {"error-after-a-fail", {"FAIL", "ERROR"}, f(1, 1, 0, 0, 0, 1, 1, 0)},
    {"pass-then-fail", {"PASS", "FAIL"}, f(1, 1, 0, 1, 1, 1, 0, 0)},
    {"three-verdicts", {"FAIL", "FAIL", "PASS"}, f(1, 1, 1, 0, 2, 2, 0, 0)},
    {"no-attempt", {}, f(0, 0, 0, 0, 0, 0, 0, 0)},
};

json record_of(const std::string &dut, int attempt, const char *outcome, int n) {
    RunSpec run;
    run.id = run_id(n);
    run.board = "slot-" + std::to_string(attempt % 2);
    char start[32];
    std::snprintf(start, sizeof start, "2026-12-24T08:%02d:%02d.000Z", n / 60 % 60, n % 60);
    run.start = start;
    run.outcome = outcome;
    if (std::string(outcome) != "PASS")
        run.cause = std::string(outcome) == "FAIL"      ? "no-5ghz-ap"
                    : std::string(outcome) == "ABORTED" ? "aborted"
                                                        : "time-out";
    json record = make_record(run);
    record["dut"] = {{"serial", dut}, {"slot", run.board}, {"attempt", attempt}};
    return record;
}

station::Figures sum(const station::Figures &a, const station::Figures &b) {
    return {a.tested + b.tested,         a.judged + b.judged,   a.passed + b.passed,
            a.first_pass + b.first_pass, a.retests + b.retests, a.failed + b.failed,
            a.errors + b.errors,         a.aborted + b.aborted};
}

TEST(FiguresTest, TheCounterOfABatchFollowsEachDefinition) {
    station::FigureCounter all;
    station::Figures want_all;
    for (const History &h : histories) {
        station::FigureCounter one;
        for (const char *outcome : h.outcomes) {
            one.add(h.what, outcome);
            all.add(h.what, outcome);
        }
        EXPECT_EQ(station::figures_json(one.figures()), station::figures_json(h.want)) << h.what;
        want_all = sum(want_all, h.want);
    }
    EXPECT_EQ(all.figures(), want_all);
}

TEST(FiguresTest, NoVerdictIsNoYieldNotZero) {
    const station::Figures none = f(2, 0, 0, 0, 0, 0, 2, 0);
    EXPECT_FALSE(none.yield().has_value());
    EXPECT_EQ(station::percent_text(none.yield()), "-");
    EXPECT_TRUE(station::figures_json(none)["first_pass_yield"].is_null());
    const station::Figures some = f(3, 3, 2, 1, 0, 1, 0, 0);
    EXPECT_EQ(station::percent_text(some.yield()), "66.7%");
    EXPECT_EQ(station::figures_json(some)["first_pass_yield"], 33.3);
}

TEST(FiguresTest, ADutIsItsSerialElseTheBoardsIdElseItsMac) {
    EXPECT_EQ(station::dut_of({{"dut", {{"serial", "SN-1"}}}, {"board", {{"id", "b01"}}}}), "SN-1");
    EXPECT_EQ(station::dut_of({{"dut", {{"serial", nullptr}}}, {"board", {{"id", "b01"}}}}), "b01");
    EXPECT_EQ(station::dut_of({{"board", {{"id", ""}, {"mac", "02:00:00:00:00:01"}}}}),
              "02:00:00:00:00:01");
    EXPECT_FALSE(station::dut_of(json::array()).has_value());
}

class WindowFigures : public ::testing::TestWithParam<Engine> {
  protected:
    TempDir dir_;
    Place place_{GetParam(), dir_.path()};
};

TEST_P(WindowFigures, TheDatabaseCountsEachHistoryAsTheDefinitionsSay) {
    auto storage = station::open_storage(place_.url());
    int n = 0;
    station::Figures want_all;
    for (const History &h : histories) {
        int attempt = 0;
        for (const char *outcome : h.outcomes)
            storage->store(record_of(h.what, ++attempt, outcome, ++n));
        want_all = sum(want_all, h.want);
    }
    // Each DUT alone: its attempts are the only ones of its window.
    n = 0;
    for (const History &h : histories) {
        if (h.outcomes.empty())
            continue;
        const std::string first = record_of(h.what, 1, "PASS", n + 1)["start"];
        n += static_cast<int>(h.outcomes.size());
        const std::string end =
            station::utc_text_of(station::epoch_ms(record_of(h.what, 1, "PASS", n)["start"]) + 1);
        const json got = storage->figures({first, std::nullopt, end}, false)["total"];
        EXPECT_EQ(got, station::figures_json(h.want)) << h.what;
    }
    EXPECT_EQ(storage->figures({}, false)["total"], station::figures_json(want_all));
    // The history of one of them, by its serial and by its slot.
    const auto attempts = oldest_first(*storage, "three-verdicts");
    ASSERT_EQ(attempts.size(), 3U);
    EXPECT_EQ(attempts[2]["outcome"], "PASS");
    const auto page = storage->history("three-verdicts", 2, std::nullopt);
    ASSERT_EQ(page.records.size(), 2U);
    EXPECT_EQ(page.records[0]["outcome"], "PASS"); // newest first
    ASSERT_TRUE(page.older.has_value());
    const auto rest = storage->history("three-verdicts", 2, page.older);
    ASSERT_EQ(rest.records.size(), 1U);
    EXPECT_FALSE(rest.older.has_value());
    EXPECT_THROW(storage->history("x", 2, std::string("not a page")), std::invalid_argument);
}

// The SQL with its parameters written in: EXPLAIN takes no parameters here.
std::string literal(const station::db::Window &w) {
    std::string sql = w.sql;
    for (std::size_t n = w.params.size(); n > 0; --n) {
        const auto &v = w.params[n - 1];
        const std::string text = std::holds_alternative<std::string>(v)
                                     ? "'" + std::get<std::string>(v) + "'"
                                     : std::to_string(std::get<std::int64_t>(v));
        const std::string mark = "$" + std::to_string(n);
        for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at))
            sql.replace(at, mark.size(), text);
    }
    return sql;
}

// Every window question reads the window through an index that holds what it
// needs, never the whole table nor the rows behind (whose record is large);
// outcome tests an index can serve.
TEST_P(WindowFigures, TheWindowQueriesReadTheirIndexesAlone) {
    auto storage = station::open_storage(place_.url());
    for (int n = 1; n <= 40; ++n)
        storage->store(
            record_of("SN-" + std::to_string(n % 7), n, n % 3 == 0 ? "FAIL" : "PASS", n));
    const bool sqlite = GetParam() == Engine::sqlite;
    const station::Filter day{"2026-12-24T08:00:10Z", std::nullopt, "2026-12-24T08:00:20Z"};
    const station::Filter station_day{"2026-12-24T08:00:10Z", "st-1", "2026-12-24T08:00:20Z"};
    std::vector<std::pair<std::string, std::string>> queries; // what, SQL
    for (const auto &[filter, index] :
         {std::pair{day, "runs_window"}, std::pair{station_day, "runs_station_window"}})
        for (const auto &[what, w] : station::db::window_statements(filter))
            queries.emplace_back(what + " (" + index + ")", literal(w));
    queries.emplace_back("a DUT's history (runs_dut)",
                         "SELECT r.record FROM runs r WHERE r.dut = 'SN-3' AND r.start_at IS NOT "
                         "NULL ORDER BY r.start_at DESC, r.run_id DESC LIMIT 10");
    queries.emplace_back("a slot's history (runs_slot)",
                         "SELECT r.record FROM runs r WHERE r.slot = 'slot-1' AND r.start_at IS "
                         "NOT NULL ORDER BY r.start_at DESC, r.run_id DESC LIMIT 10");
    for (const auto &[what, sql] : queries) {
        const std::string index =
            what.substr(what.find('(') + 1, what.find(')') - what.find('(') - 1);
        std::string plan;
        if (sqlite) {
            for (const auto &row : place_.rows("EXPLAIN QUERY PLAN " + sql))
                plan += row.back().value_or("") + "\n";
            EXPECT_EQ(plan.find("SCAN r\n"), std::string::npos) << what << ":\n" << plan;
            EXPECT_NE(plan.find("INDEX " + index + " "), std::string::npos) << what << ":\n"
                                                                            << plan;
            // The window's, not history's, which reads the records.
            if (what.rfind("a ", 0) != 0) {
                EXPECT_NE(plan.find("COVERING INDEX"), std::string::npos) << what << ":\n" << plan;
            }
        } else {
            // Few rows: the planner told not to scan shows the index it would take;
            // one connection for both, the setting holds for its session alone.
            for (const auto &row : place_.rows("SET enable_seqscan = off; EXPLAIN " + sql))
                plan += row.front().value_or("") + "\n";
            EXPECT_EQ(plan.find("Seq Scan on runs"), std::string::npos) << what << ":\n" << plan;
            EXPECT_NE(plan.find(" on runs"), std::string::npos) << what << ":\n" << plan;
            EXPECT_NE(plan.find("Index"), std::string::npos) << what << ":\n" << plan;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, WindowFigures,
                         ::testing::Values(Engine::sqlite, Engine::postgresql), engine_name);

} // namespace
} // namespace storage_test
