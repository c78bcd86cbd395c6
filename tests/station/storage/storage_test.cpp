// The storage on both engines: what is stored reads back as it was, once;
// the line's questions give the figures worked out by hand; a database of a
// newer program is refused.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "station/storage/figures.h"
#include "station/storage/migrations.h"
#include "station/storage/postgres_database.h"
#include "station/storage/record_rows.h"
#include "station/storage/recorder.h"
#include "station/storage/sqlite_database.h"
#include "station/storage/storage.h"
#include "tests/station/storage/engine.h"
#include "tests/station/storage/records.h"

namespace storage_test {
namespace {

using nlohmann::json;

// Each test gets an empty place on its engine. expect_rows_of compares the tables with the
// record's lists by count, so a record that names one BSSID twice does not fit it: that makes one
// row for two entries.
class StorageTest : public ::testing::TestWithParam<Engine> {
  protected:
    // The rows of every table for a run equal the record's own lists.
    void expect_rows_of(const json &record) const {
        const std::string id = record["run_id"];
        const Counts want = counts_of(record);
        // Exactly one: it catches a run missing and a run stored twice.
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs WHERE run_id = $1", {id}), 1) << id;
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM steps WHERE run_id = $1", {id}), want.steps);
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM access_points WHERE run_id = $1", {id}),
                  want.access_points);
        EXPECT_EQ(place_.count("SELECT COUNT(*) FROM limits WHERE run_id = $1", {id}), want.limits);
    }

    TempDir dir_;
    Place place_{GetParam(), dir_.path()};
};

// The text is a std::string, not a pointer, because some of these hold a NUL byte; what names the
// case when a test fails.
struct OddText {
    const char *what;
    std::string text;
};

// The length is given because a string made from the pointer alone would end at the first NUL:
// "before\0after" is 12 bytes, not 6.
std::string odd(const char *bytes, std::size_t size) {
    return {bytes, size};
}

// Texts that break careless quoting, binding or encoding. The order matters: the test below takes
// entries 3 and 4 by index, so new ones belong at the end.
const OddText odd_texts[] = {
    {"quotes", R"(it's "quoted" \ back\slash)"},
    {"sql", "x'); DROP TABLE runs; --"},
    {"placeholder", "$1 $2 ? :name"},
    {"nul", odd("before\0after", 12)},
    {"invalid-utf8", odd("bad \xff\xfe byte \xc3", 14)},
    {"unicode", "Prüfung 测试 ✓ \u2028"},
    {"long-log", std::string(3 << 20, 'L') + "\nend"},
    {"empty", ""},
};

// Each odd text goes in as a step's output, a limit's name and a host name, so it passes through
// the record and through columns.
TEST_P(StorageTest, RecordsReadBackAsTheyWereWritten) {
    auto storage = station::open_storage(place_.url());
    std::vector<json> written;
    int n = 0;
    for (const OddText &odd : odd_texts) {
        RunSpec run;
        run.id = run_id(++n);
        run.board = "odd";
        // The start grows with n, so the history's order is the order of writing. The digit is a
        // single one: more than nine texts would need another format.
        run.start = "2026-12-24T10:00:0" + std::to_string(n) + ".000Z";
        run.outcome = "FAIL";
        run.cause = "scan-failed";
        run.last_output = odd.text;
        // Every kind of limit: measured a bool, a number, a fraction, none.
        run.limits = {reference(odd.text.empty() ? "x" : odd.text, "2.4", -50, -70, -10),
                      {{"kind", "band"},
                       {"name", "5"},
                       {"band", "5"},
                       {"ssid", nullptr},
                       {"bssid", nullptr},
                       {"step", nullptr},
                       {"measured", false},
                       {"min", nullptr},
                       {"max", nullptr},
                       {"outcome", "FAIL"}},
                      {{"kind", "step-time"},
                       {"name", "scan"},
                       {"band", nullptr},
                       {"ssid", nullptr},
                       {"bssid", nullptr},
                       {"step", "scan"},
                       {"measured", 1500.25},
                       {"min", nullptr},
                       {"max", 15000},
                       {"outcome", "PASS"}},
                      {{"kind", "count"},
                       {"name", "2.4"},
                       {"band", "2.4"},
                       {"ssid", nullptr},
                       {"bssid", nullptr},
                       {"step", nullptr},
                       {"measured", nullptr},
                       {"min", 1.5},
                       {"max", nullptr},
                       {"outcome", "FAIL"}}};
        // For the text with a colon in it, ":name", reference() has filled bssid instead of ssid,
        // so both columns meet an odd value.
        json record = make_record(run);
        record["board"]["hostname"] = odd.text;
        written.push_back(record);
    }
    // The ninth record is one the station made itself, with neither station name nor steps, and
    // its log joins the NUL and the invalid bytes. Its start at second 59 keeps it last.
    RunSpec made;
    made.id = run_id(++n);
    made.board = "odd";
    made.start = "2026-12-24T10:00:59.000Z";
    made.station = std::nullopt;
    made.outcome = "ABORTED";
    made.cause = "aborted";
    made.log = odd_texts[3].text + odd_texts[4].text;
    written.push_back(make_record(made));

    for (const json &record : written)
        storage->store(record);

    // The records share the board "odd", so one history returns them in the order written.
    const auto history = oldest_first(*storage, "odd");
    ASSERT_EQ(history.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        // JSON carries no invalid UTF-8: such bytes come back as U+FFFD, all
        // else exactly.
        const json expected =
            json::parse(written[i].dump(-1, ' ', false, json::error_handler_t::replace));
        // The index past the last odd text is the record the station made, which has no label of
        // its own.
        EXPECT_EQ(history[i], expected) << (i < std::size(odd_texts) ? odd_texts[i].what : "made");
        // The odd texts' records have 3 steps, 2 access points and 4 limits; the last record has
        // none of these and must leave those tables without rows.
        expect_rows_of(written[i]);
    }
    // Compared once more without going through dump and parse: the third step carries last_output,
    // and its NUL and what follows must have survived.
    EXPECT_EQ(history[3]["steps"][2]["output"].get<std::string>(), odd_texts[3].text);
    // The limits' columns hold what the report reads: the measured number.
    const auto limit = place_.rows(
        "SELECT measured, measured_value, max_value FROM limits WHERE kind = 'step-time' "
        "AND run_id = $1",
        {run_id(1)});
    // One step-time limit belongs to run 1; without the assertion the lines below would read past
    // an empty result.
    ASSERT_EQ(limit.size(), 1U);
    // The measured value is kept twice: as text, which can also say "false", and as a number to
    // calculate with.
    EXPECT_EQ(limit[0][0], "1500.25");
    EXPECT_EQ(std::stod(limit[0][1].value()), 1500.25);
    // Read as a number because the engines may write the same value differently, as 15000 or
    // 15000.0.
    EXPECT_EQ(std::stod(limit[0][2].value()), 15000);
    // A bool has no number: its text is kept and measured_value stays null.
    EXPECT_EQ(place_.rows("SELECT measured, measured_value FROM limits WHERE kind = 'band' "
                          "AND run_id = $1",
                          {run_id(1)}),
              (decltype(limit){{"false", std::nullopt}}));
}

// Indexed columns have a size limit on PostgreSQL; such a record must still
// be stored whole and found by what it holds.
TEST_P(StorageTest, HugeStationBoardAndCauseAreStoredAndFound) {
    auto storage = station::open_storage(place_.url());
    // One mebibyte of one letter and then a character of two bytes, far beyond what a PostgreSQL
    // index entry takes.
    const std::string huge = std::string(1 << 20, 'k') + "\xc3\xa9";
    RunSpec run;
    run.id = run_id(1);
    run.station = huge;
    run.board = huge;
    run.outcome = "FAIL";
    run.cause = huge;
    run.limits = {reference(huge, "2.4", -50, -70, -10)};
    json record = make_record(run);
    // A BSSID is part of what tells one access point's row from another, so it gets the same huge
    // value.
    record["measurements"]["access_points"][0]["bssid"] = huge;
    // A BSSID twice (a record not merged): one row.
    record["measurements"]["access_points"].push_back(record["measurements"]["access_points"][1]);
    storage->store(record);
    // The record lists three access points: the huge one, the second, and the second again. The
    // repeat gives no row of its own.
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM access_points"), 2);
    // The caller looks it up by the full text and need not know that a column may hold something
    // shorter.
    const auto history = oldest_first(*storage, huge);
    ASSERT_EQ(history.size(), 1U);
    // The record itself is not shortened, and it still lists the repeated access point.
    EXPECT_EQ(history[0], record);
    // The filter's fields are since, station and until; here the huge station name alone selects
    // the run.
    const json rows = storage->figures({std::nullopt, huge, std::nullopt}, false)["stations"];
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["failed"], 1);
    // The cause is reported as key_of(huge), not in full: the figures are grouped by what the
    // column holds.
    EXPECT_EQ(storage->causes({})[0]["cause"], station::db::key_of(huge));
}

// Numbers beyond a column's type: the record is still stored, whole.
TEST_P(StorageTest, NumbersNoColumnHoldsAreKeptInTheRecord) {
    auto storage = station::open_storage(place_.url());
    RunSpec run;
    run.id = run_id(1);
    run.limits = {reference("bench-24", "2.4", -50, -70, -10)};
    json record = make_record(run);
    // Each change below puts a number where its column may not take it: too large for 64 bits,
    // above the signed range, or a fraction.
    record["duration_ms"] = 1e30;
    record["steps"][0]["returned"] = 18446744073709551615ULL;
    record["steps"][0]["duration_ms"] = 12.5;
    // The lowest signed 64-bit value. It is written as a subtraction because its digits without
    // the sign do not fit a long long.
    record["steps"][1]["result"] = -9223372036854775807LL - 1;
    record["measurements"]["access_points"][0]["signal"] = -40.5;
    record["limits"][0]["min"] = 18446744073709551615ULL;
    storage->store(record);
    const auto history = oldest_first(*storage, "b01");
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0], record);
    // A value the column cannot hold leaves it null; it is neither cut down nor a reason to refuse
    // the record.
    EXPECT_EQ(place_.rows("SELECT duration_ms FROM runs"),
              (decltype(place_.rows("")){{std::nullopt}}));
    // The comparison is made in floating point, where 18446744073709551615 rounds to 2^64 on both
    // sides.
    EXPECT_EQ(storage->signals({})[0]["min"], 18446744073709551615.0);
    // The edge of the range still fits, so it must be in the column and not null.
    EXPECT_EQ(place_.rows("SELECT result FROM steps WHERE step_index = 1"),
              (decltype(place_.rows("")){{"-9223372036854775808"}}));
}

// The same record again is a delivery repeated; another record under its run
// id is refused, and the first stays as it was: neither replaced nor merged.
TEST_P(StorageTest, ARunStoredTwiceIsKeptOnceAsFirstStored) {
    auto storage = station::open_storage(place_.url());
    RunSpec run;
    run.id = run_id(7);
    run.steps = 4;
    // first and second share run id 7 but differ in steps (4 and 2) and in outcome, so a merge or
    // a replacement would show.
    const json first = make_record(run);
    run.steps = 2;
    run.outcome = "FAIL";
    const json second = make_record(run);

    storage->store(first);
    // Storing the equal record again returns quietly: a delivery cut off after its commit has to
    // be able to repeat itself.
    storage->store(first);
    // Refused with invalid_argument, not StorageError: the caller's record is at fault, and trying
    // again would not help.
    EXPECT_THROW(storage->store(second), std::invalid_argument);
    // A second program, as a station reopening the database.
    station::open_storage(place_.url())->store(first);
    // The refusal has to rest on what the database holds, as this storage has seen neither record
    // before.
    EXPECT_THROW(station::open_storage(place_.url())->store(second), std::invalid_argument);

    const auto history = oldest_first(*storage, "b01");
    ASSERT_EQ(history.size(), 1U);
    EXPECT_EQ(history[0], first);
    // Four steps, as in the first record: not the second's 2, nor 6 from both.
    expect_rows_of(first);
}

TEST_P(StorageTest, RecordsNoDatabaseWouldTakeAreRefusedAndNothingIsWritten) {
    auto storage = station::open_storage(place_.url());
    RunSpec run;
    run.id = run_id(1);
    const json good = make_record(run);
    // Each lambda is called on the spot and returns a copy of the good record with one thing
    // wrong, so that one thing is the reason for the refusal.
    const struct {
        const char *what;
        json record;
    } cases[] = {
        {"no run_id",
         [&] {
             json r = good;
             r.erase("run_id");
             return r;
         }()},
        {"empty run_id",
         [&] {
             json r = good;
             r["run_id"] = "";
             return r;
         }()},
        {"number run_id",
         [&] {
             json r = good;
             r["run_id"] = 5;
             return r;
         }()},
        {"run_id too long",
         [&] {
             json r = good;
             // A huge board name is stored, but an overlong run id is refused: it is what tells
             // one run from another.
             r["run_id"] = std::string(300, 'a');
             return r;
         }()},
        {"no outcome",
         [&] {
             json r = good;
             r.erase("outcome");
             return r;
         }()},
        {"not an object", json::array({good})},
    };
    // The type of the exception matters: invalid_argument means that the record is bad, whatever
    // the state of the database.
    for (const auto &c : cases)
        EXPECT_THROW(storage->store(c.record), std::invalid_argument) << c.what;
    // The refusals must not leave part of a record; steps are counted too, since they have a table
    // of their own.
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 0);
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM steps"), 0);
}

// The spool hands each record with the text it was parsed from: that text is
// the whole record kept, unless an engine's text would not take it as it is.
TEST_P(StorageTest, ARecordGivenWithItsTextKeepsThatText) {
    // Two records that differ in their id alone: one will come with a text that can be kept, the
    // other with one that cannot.
    RunSpec first;
    first.id = run_id(1);
    const json pretty = make_record(first);
    RunSpec second;
    second.id = run_id(2);
    const json odd_one = make_record(second);
    // A byte that occurs nowhere in UTF-8, so this text cannot be stored as it is.
    const std::string invalid = odd_one.dump() + "\xff";
    auto storage = station::open_storage(place_.url());
    const station::Batch batch =
        storage->store_all({pretty, odd_one}, {pretty.dump(2) + "\n", invalid});
    // store_all() reports a failure in the batch it returns, so the reason is checked before the
    // rows are read.
    ASSERT_TRUE(batch.error.empty()) << batch.error;
    // The indented layout shows that the given text was kept and not written anew from the JSON.
    // The newline at its end is not kept.
    EXPECT_EQ(place_.rows("SELECT record FROM runs WHERE run_id = $1", {first.id}).at(0).at(0),
              pretty.dump(2));
    // For the invalid text the record is written out from its JSON, in the compact form of dump().
    EXPECT_EQ(place_.rows("SELECT record FROM runs WHERE run_id = $1", {second.id}).at(0).at(0),
              odd_one.dump());
    // Whichever text was kept, both read back as the same values; they start at the same moment
    // and come in the order of the batch.
    EXPECT_EQ(oldest_first(*storage, "b01"), (std::vector<json>{pretty, odd_one}));
    // Texts are matched to records by position, so one record with two texts is refused.
    EXPECT_THROW(storage->store_all({pretty}, {"{}", "{}"}), std::invalid_argument);
}

TEST_P(StorageTest, HistoryIsEveryRunOfTheBoardOldestFirst) {
    auto storage = station::open_storage(place_.url());
    // Out of order on purpose, across midnight and with fractions of one, three and no digits: in
    // time they are the 2nd, 3rd, 1st and 4th.
    const char *const starts[] = {"2026-12-24T09:00:00.5Z", "2026-12-23T23:59:59.999Z",
                                  "2026-12-24T09:00:00.000Z", "2026-12-24T10:00:00Z"};
    int n = 0;
    for (const char *start : starts) {
        RunSpec run;
        run.id = run_id(++n);
        run.start = start;
        storage->store(make_record(run));
        // Each start is used again for another board, with ids from 101, so a lookup that mixed
        // the boards would return eight runs.
        run.id = run_id(100 + n);
        run.board = "other";
        json other = make_record(run);
        // make_record gives its boards the same MAC; without this change the lookup by MAC below
        // would find these runs too.
        other["board"]["mac"] = "02:00:00:00:00:99";
        storage->store(other);
    }
    // By the board's id or, for a record without one, its MAC.
    const std::vector<std::string> expected = {run_id(2), run_id(3), run_id(1), run_id(4)};
    // Both keys must give the same four runs in the same order.
    for (const char *key : {"b01", "02:00:00:00:00:01"}) {
        std::vector<std::string> ids;
        for (const json &record : oldest_first(*storage, key))
            ids.push_back(record["run_id"]);
        EXPECT_EQ(ids, expected) << key;
    }
    // A board never seen has an empty history; it is not an error.
    EXPECT_TRUE(oldest_first(*storage, "b99").empty());
}

// A small day worked out by hand: two stations, two hours, every outcome.
std::vector<json> known_day() {
    // The order of the returned list counts: the run of the day before is last, and the migration
    // test leaves out exactly that one and stores it later.
    auto run = [](int n, const char *station, const char *board, const char *start, long ms,
                  const char *outcome, const char *cause) {
        RunSpec r;
        r.id = run_id(n);
        r.station = station;
        r.board = board;
        r.start = start;
        r.duration_ms = ms;
        r.outcome = outcome;
        if (cause != nullptr)
            r.cause = cause;
        return r;
    };
    // The second limit is named by a BSSID and has no upper bound, so both forms of a reference
    // occur in the signals.
    RunSpec r1 = run(101, "st-1", "b01", "2026-12-24T08:05:00.000Z", 1000, "PASS", nullptr);
    r1.limits = {reference("bench-24", "2.4", -40, -70, -10),
                 reference("02:aa:00:00:00:05", "5", -60, -80, std::nullopt)};
    // -75 lies below the minimum of -70, so this limit fails.
    RunSpec r2 = run(102, "st-1", "b02", "2026-12-24T08:40:00.000Z", 2000, "FAIL", "no-5ghz-ap");
    r2.limits = {reference("bench-24", "2.4", -75, -70, -10)};
    r2.last_output = "no 5 GHz access point\n";
    // The log makes this a record of the station's own, with no steps; so is the aborted run r5.
    RunSpec r3 = run(103, "st-1", "b03", "2026-12-24T09:10:00.000Z", 3000, "ERROR", "time-out");
    r3.log = "board-run: stopped after 120 s\n";
    RunSpec r4 = run(104, "st-2", "b04", "2026-12-24T08:15:00.000Z", 1500, "FAIL", "no-5ghz-ap");
    r4.limits = {reference("bench-24", "2.4", -55, -70, -10)};
    r4.last_output = "no 5 GHz access point";
    RunSpec r5 = run(105, "st-2", "b05", "2026-12-24T08:20:00.000Z", 1200, "ABORTED", "aborted");
    r5.log = "stopped by SIGTERM\n";
    // The last millisecond of its hour, used below as the start of a window. Its limit was not
    // measured, so it fails with a null value.
    RunSpec r6 =
        run(106, "st-2", "b06", "2026-12-24T09:59:59.999Z", 1100, "FAIL", "limit-reference");
    r6.limits = {reference("bench-24", "2.4", std::nullopt, -70, -10)};
    r6.last_output = "";
    // The same board as r1, one day earlier: with this run in the window, r1 becomes a retest.
    RunSpec r7 = run(107, "st-1", "b01", "2026-12-23T23:59:59.000Z", 900, "PASS", nullptr);
    std::vector<json> day;
    for (const RunSpec &r : {r1, r2, r3, r4, r5, r6, r7})
        day.push_back(make_record(r));
    return day;
}

// The figures of one station or the total, as figures_json gives them.
json figures(int tested, int judged, int passed, int first_pass, int retests, int failed,
             int errors, int aborted) {
    // Only the counts are set by hand; figures_json works out the rest, so the expected JSON gets
    // its yield the way the storage's does.
    station::Figures f;
    f.tested = tested;
    f.judged = judged;
    f.passed = passed;
    f.first_pass = first_pass;
    f.retests = retests;
    f.failed = failed;
    f.errors = errors;
    f.aborted = aborted;
    return station::figures_json(f);
}

json with_station(const char *station, json f) {
    f["station"] = station;
    return f;
}

TEST_P(StorageTest, TheWindowsFiguresAreCountedAsByHand) {
    auto storage = station::open_storage(place_.url());
    for (const json &record : known_day())
        storage->store(record);
    // b01 passed, b02 failed and b03 ended in an error: 3 tested but 2 judged, because an error
    // says nothing about the board.
    const json st1_day = with_station("st-1", figures(3, 2, 1, 1, 0, 1, 1, 0));
    // b04 and b06 failed and b05 was aborted, which is tested but not judged either: 2 judged,
    // none passed.
    const json st2_day = with_station("st-2", figures(3, 2, 0, 0, 0, 2, 0, 1));
    // Each filter reads since, station, until. The start is inclusive: the window from
    // 09:59:59.999 still holds b06. A window until 09:00 leaves out b03 and b06: 4 tested, 3
    // judged.
    const struct {
        station::Filter filter;
        json total, stations;
    } cases[] = {
        // b01 passed yesterday and again today: a retest, one DUT.
        {{},
         figures(6, 4, 1, 1, 1, 3, 1, 1),
         {with_station("st-1", figures(3, 2, 1, 1, 1, 1, 1, 0)), st2_day}},
        {{"2026-12-24", std::nullopt, std::nullopt},
         figures(6, 4, 1, 1, 0, 3, 1, 1),
         {st1_day, st2_day}},
        {{"2026-12-24", std::nullopt, "2026-12-24T09:00:00Z"},
         figures(4, 3, 1, 1, 0, 2, 0, 1),
         {with_station("st-1", figures(2, 2, 1, 1, 0, 1, 0, 0)),
          with_station("st-2", figures(2, 1, 0, 0, 0, 1, 0, 1))}},
        {{std::nullopt, "st-2", std::nullopt}, figures(3, 2, 0, 0, 0, 2, 0, 1), {st2_day}},
        {{"2026-12-24T09:59:59.999Z", std::nullopt, std::nullopt},
         figures(1, 1, 0, 0, 0, 1, 0, 0),
         {with_station("st-2", figures(1, 1, 0, 0, 0, 1, 0, 0))}},
        // Nothing in the window: no yield, never 0 %.
        {{"2026-12-25", std::nullopt, std::nullopt},
         figures(0, 0, 0, 0, 0, 0, 0, 0),
         json::array()},
        {{std::nullopt, "st-9", std::nullopt}, figures(0, 0, 0, 0, 0, 0, 0, 0), json::array()},
    };
    // The total and the stations are checked apart: the stations' rows leave out a station with no
    // runs, while the total is there with zeros.
    for (const auto &c : cases) {
        const json got = storage->figures(c.filter, false);
        EXPECT_EQ(got["total"], c.total) << c.filter.since.value_or("-");
        EXPECT_EQ(got["stations"], c.stations) << c.filter.since.value_or("-");
    }
    // With nothing judged there is nothing to divide by, so the yield is null.
    EXPECT_TRUE(
        storage->figures({"2026-12-25", std::nullopt, std::nullopt}, false)["total"]["yield"]
            .is_null());
    const json hours = storage->figures({"2026-12-24", std::nullopt, std::nullopt}, true)["hours"];
    // One row for each station and hour with runs, st-1's first: two stations by the hours of 8
    // and 9 make 4.
    ASSERT_EQ(hours.size(), 4U);
    EXPECT_EQ(hours[0]["hour"], "2026-12-24T08:00:00Z");
    // At st-1 in the hour from 8, b01 passed and b02 failed: 1 of 2.
    EXPECT_EQ(hours[0]["yield"], 50.0);
    EXPECT_EQ(hours[1]["hour"], "2026-12-24T09:00:00Z");
    EXPECT_TRUE(hours[1]["yield"].is_null()) << hours[1]; // b03's ERROR alone
    // A word, a thirteenth month, a day February lacks, a space in place of the T, and a piece of
    // SQL. Each must be refused, not read as some other time.
    for (const char *bad : {"yesterday", "2026-13-01", "2026-02-30", "2026-12-24 08:00", "'; --"}) {
        EXPECT_THROW(storage->figures({bad, std::nullopt, std::nullopt}, false),
                     std::invalid_argument)
            << bad;
        // The same texts as the end of the window, in another query: both ends are checked.
        EXPECT_THROW(storage->causes({std::nullopt, std::nullopt, bad}), std::invalid_argument)
            << bad;
    }
}

TEST_P(StorageTest, CausesSignalsTimesAndDutsOfTheDay) {
    auto storage = station::open_storage(place_.url());
    for (const json &record : known_day())
        storage->store(record);
    // From the 24th up to the 25th, so the run of the 23rd is out.
    const station::Filter day{"2026-12-24", std::nullopt, "2026-12-25"};
    const auto cause = [](const char *station, const char *outcome, const char *cause, int n) {
        return json{{"station", station}, {"outcome", outcome}, {"cause", cause}, {"count", n}};
    };
    // The rows come by cause and then by station, whichever station has more.
    EXPECT_EQ(
        storage->causes(day),
        (json{cause("st-2", "ABORTED", "aborted", 1), cause("st-2", "FAIL", "limit-reference", 1),
              cause("st-1", "FAIL", "no-5ghz-ap", 1), cause("st-2", "FAIL", "no-5ghz-ap", 1),
              cause("st-1", "ERROR", "time-out", 1)}));
    // Expected by station, name and value, with an unmeasured value before the numbers. -75 and
    // -40 are two rows because signals are grouped by value.
    const auto signal = [](const char *station, const char *name, const char *band, json value,
                           json min, json max) {
        return json{{"station", station}, {"name", name}, {"band", band}, {"value", value},
                    {"count", 1},         {"min", min},   {"max", max}};
    };
    // One station's signal apart from the other's; an unmeasured one counted.
    EXPECT_EQ(storage->signals(day),
              (json{signal("st-1", "02:aa:00:00:00:05", "5", -60, -80, nullptr),
                    signal("st-1", "bench-24", "2.4", -75, -70, -10),
                    signal("st-1", "bench-24", "2.4", -40, -70, -10),
                    signal("st-2", "bench-24", "2.4", nullptr, -70, -10),
                    signal("st-2", "bench-24", "2.4", -55, -70, -10)}));
    const json times = storage->durations(day);
    // Durations fall into whole seconds, rounded down: st-1 has 1, 2 and 3 with one run each,
    // while 1500, 1200 and 1100 ms at st-2 share second 1.
    ASSERT_EQ(times.size(), 4U);
    EXPECT_EQ(times[0], (json{{"station", "st-1"}, {"second", 1}, {"count", 1}}));
    EXPECT_EQ(times[3], (json{{"station", "st-2"}, {"second", 1}, {"count", 3}}));
    std::vector<json> duts;
    // The rows arrive one by one through a callback, so the test copies them to look at them by
    // index.
    storage->each_dut(day, [&](const json &d) { duts.push_back(d); });
    ASSERT_EQ(duts.size(), 6U);
    EXPECT_EQ(duts[0]["dut"], "b01"); // in order of the first attempt
    EXPECT_EQ(duts[1]["dut"], "b04");
    // By first attempt the day runs b01, b04, b05, b02, b03, b06, so the fifth is b03.
    EXPECT_EQ(duts[4]["dut"], "b03");
    EXPECT_EQ(duts[4]["final"], "ERROR");
    EXPECT_EQ(duts[4]["cause"], "time-out");
    std::vector<std::string> ids;
    // The attempts follow the order of the boards asked for, not of time: b02 comes first although
    // b01 ran before it. b01's run of the 23rd is outside the window.
    storage->each_attempt(day, {"b02", "b01"}, [&](const json &r) { ids.push_back(r["run_id"]); });
    EXPECT_EQ(ids, (std::vector<std::string>{run_id(102), run_id(101)}));
}

TEST_P(StorageTest, TheSchemaVersionIsKeptAndANewerOneIsRefused) {
    {
        RunSpec run;
        run.id = run_id(1);
        station::open_storage(place_.url())->store(make_record(run));
    }
    // A new database is brought to the newest version by its first open.
    EXPECT_EQ(place_.count("SELECT MAX(version) FROM merrow_migrations"),
              station::db::schema_version());
    // Opening again applies nothing twice.
    station::open_storage(place_.url());
    // As many rows as the highest version: each migration has left one row, and none has run
    // twice.
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM merrow_migrations"),
              station::db::schema_version());

    const int newer = station::db::schema_version() + 1;
    // Pretends that a later program has been here; one more row is enough, with no change to the
    // tables.
    place_.script("INSERT INTO merrow_migrations (version, description, applied_at) VALUES (" +
                  std::to_string(newer) + ", 'a later program', '2027-01-01')");
    // Caught by hand, not with EXPECT_THROW, because the message is checked as well: it must name
    // the version found.
    try {
        station::open_storage(place_.url());
        // Reached only if the open returned; an exception of another type leaves the test and
        // fails it there.
        ADD_FAILURE() << "a database of a newer schema was opened";
    } catch (const station::SchemaTooNew &e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("schema version " + std::to_string(newer)), std::string::npos)
            << message;
        EXPECT_NE(message.find("newer"), std::string::npos) << message;
    }
    // Never spooled as if the database were away: refused before any record.
    TempDir spool;
    // With the database away this constructor returns and the records are spooled; a schema too
    // new has to throw, since waiting would not cure it.
    EXPECT_THROW(station::Recorder(place_.url(), spool.path() / "spool"), station::SchemaTooNew);
    EXPECT_EQ(place_.count("SELECT COUNT(*) FROM runs"), 1);
    // The refused opens have changed nothing: neither the marker row nor the run is gone.
    EXPECT_EQ(place_.count("SELECT MAX(version) FROM merrow_migrations"), newer);
}

// The engine's own connection, as an older program had it.
std::unique_ptr<station::db::Database> connection(const std::string &url) {
    const std::string sqlite = "sqlite:";
    // rfind from position 0 matches at the start alone, so it tests for the prefix; what follows
    // it is the file's path.
    if (url.rfind(sqlite, 0) == 0)
        return station::db::open_sqlite(url.substr(sqlite.size()));
    return station::db::open_postgres(url);
}

// Everything the line reads of a day, as one value to compare.
json read_side(station::Storage &storage) {
    // The histories below do not use this window, so a run stored outside the day would still
    // change the result.
    const station::Filter day{"2026-12-24", std::nullopt, "2026-12-25"};
    json out = {{"figures", storage.figures(day, true)},
                {"causes", storage.causes(day)},
                {"signals", storage.signals(day)},
                {"durations", storage.durations(day)},
                {"duts", json::array()},
                {"attempts", json::array()}};
    storage.each_dut(day, [&](const json &d) { out["duts"].push_back(d); });
    storage.each_attempt(day, {"b01", "b02", "b03", "b04", "b05", "b06"},
                         [&](const json &r) { out["attempts"].push_back(r); });
    // Boards with a pass, a failure and an unmeasured limit; indexing creates the "history" object
    // at the first of them.
    for (const char *key : {"b01", "b02", "b06"})
        out["history"][key] = oldest_first(storage, key);
    return out;
}

// A database of schema version 2, filled by the program of then, is brought
// up to date at the next open: every record and figure reads the same, its
// rows are counted the same, and records stored after it join them.
TEST_P(StorageTest, AnOlderDatabaseMigratedReadsTheSame) {
    const std::vector<json> day = known_day();
    {
        // The scope closes this connection before the database is opened in the ways under test.
        auto db = connection(place_.url());
        // Stops at version 2, although the program knows later ones, to get the tables as they
        // were then.
        station::db::migrate(*db, 2);
        db->begin();
        // Leaves out the last record, the run of the 23rd, which is stored after the migration.
        for (std::size_t i = 0; i + 1 < day.size(); ++i)
            station::db::insert_record(*db, day[i]);
        db->commit();
    }
    ASSERT_EQ(place_.count("SELECT MAX(version) FROM merrow_migrations"), 2);
    const auto tables = [&] {
        std::vector<std::int64_t> counts;
        for (const char *table : {"runs", "steps", "access_points", "limits"})
            counts.push_back(place_.count(std::string("SELECT COUNT(*) FROM ") + table));
        return counts;
    };
    const auto rows_before = tables();
    // Opened read-only because open_storage would migrate it first; the older schema must be
    // readable as it is.
    const json before = read_side(*station::open_storage_read_only(place_.url()));
    // Makes sure there is something to compare: two empty results would be equal too.
    EXPECT_EQ(before["attempts"].size(), 6U);

    // This open does the migration; what follows compares with what was read before it.
    auto storage = station::open_storage(place_.url());
    EXPECT_EQ(place_.count("SELECT MAX(version) FROM merrow_migrations"),
              station::db::schema_version());
    // The rows are counted apart from the figures: a migration that rebuilds a table could lose or
    // double rows that no figure shows.
    EXPECT_EQ(tables(), rows_before);
    EXPECT_EQ(read_side(*storage), before);
    // Stored after the comparison, because it belongs to b01's history and would make the two
    // readings differ.
    storage->store(day.back());
    expect_rows_of(day.back());
    EXPECT_EQ(oldest_first(*storage, "b01").front(), day.back()); // the day before's, first
}

INSTANTIATE_TEST_SUITE_P(Engines, StorageTest,
                         ::testing::Values(Engine::sqlite, Engine::postgresql), engine_name);

TEST(SqliteStorage, TheFileIsInWalModeSoStationsShareIt) {
    TempDir dir;
    const Place place(Engine::sqlite, dir.path());
    station::open_storage(place.url());
    // The journal mode is kept in the file itself, so it can be asked after the storage that set
    // it has closed.
    EXPECT_EQ(place.rows("PRAGMA journal_mode").at(0).at(0), "wal");
}

TEST(SqliteStorage, APlainPathIsASqliteFileAndAMissingDirectoryAnError) {
    TempDir dir;
    RunSpec run;
    run.id = run_id(1);
    // No "sqlite:" in front: text without a scheme is taken as a path.
    station::open_storage((dir.path() / "plain.db").string())->store(make_record(run));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "plain.db"));
    // SQLite creates a missing file but not a missing directory, and the storage must not hide
    // that.
    EXPECT_THROW(station::open_storage("sqlite:" + (dir.path() / "no" / "line.db").string()),
                 station::StorageError);
    // SQLite takes an empty name as a temporary database that vanishes on closing, so records
    // would be lost without an error.
    EXPECT_THROW(station::open_storage("sqlite:"), station::StorageError);
}

// Most of what a record cost PostgreSQL was compressing its text: LZ4, which
// Debian's server has, does it in a fraction of the time.
class PostgresStorage : public ::testing::TestWithParam<Engine> {};

TEST_P(PostgresStorage, TheWholeRecordIsCompressedWithLz4) {
    TempDir dir;
    const Place place(GetParam(), dir.path());
    RunSpec run;
    run.id = run_id(1);
    // Newlines and numbered lines make several kilobytes that compress well: PostgreSQL leaves
    // small values uncompressed, and the query below would then give null.
    run.last_output = std::string(400, '\n');
    for (int i = 0; i < 400; ++i)
        run.last_output += "scan line " + std::to_string(i) + "\n";
    const json record = make_record(run);
    auto storage = station::open_storage(place.url());
    storage->store(record);
    EXPECT_EQ(place.rows("SELECT pg_column_compression(record) FROM runs").at(0).at(0), "lz4");
    // The compression must not show to a reader.
    EXPECT_EQ(oldest_first(*storage, "b01"), std::vector<json>{record});
}

// The one engine with pg_column_compression, so the suite has a single value.
INSTANTIATE_TEST_SUITE_P(Engines, PostgresStorage, ::testing::Values(Engine::postgresql),
                         engine_name);

// The frames a SQLite file's WAL holds now: each a page made durable.
std::uintmax_t wal_frames(const Place &place) {
    // A WAL is a header of 32 bytes and then, for each page, a frame header of 24 bytes and the
    // page. With pages of 4096 bytes, a file of 41232 bytes holds (41232 - 32) / 4120 = 10 frames.
    const auto page = static_cast<std::uintmax_t>(place.count("PRAGMA page_size"));
    const std::string wal = place.url().substr(7) + "-wal";
    // The storage must be open and have written: SQLite removes the WAL with the last connection,
    // and with an empty file the unsigned subtraction would wrap to a huge number.
    return (std::filesystem::file_size(wal) - 32) / (page + 24);
}

// The WAL is written back into the file as it fills: a station's day never
// grows it past the pages between checkpoints and one commit's.
TEST(SqliteStorage, TheWalIsCheckpointedAsItFills) {
    TempDir dir;
    const Place place(Engine::sqlite, dir.path());
    // Held to the end of the test, so that the WAL is not written back and removed by closing.
    auto storage = station::open_storage(place.url());
    const std::filesystem::path file = place.url().substr(7);
    // Each alone: a commit's pages are its indexes', as many as its text's.
    constexpr int records = 1200;
    for (int n = 1; n <= records; ++n)
        storage->store(batch_record(n));
    // A checkpoint lets the WAL be written again from its start but does not shorten it, so the
    // file's size shows the fullest it has been.
    const std::uintmax_t frames = wal_frames(place);
    // The file holds the records' pages, not only the schema's.
    const auto page = static_cast<std::uintmax_t>(place.count("PRAGMA page_size"));
    // Shows that checkpoints did move pages: with the records still in the WAL the file itself
    // would be small.
    EXPECT_GT(std::filesystem::file_size(file) / page, 1000U);
    // A tenth more than the limit, for the commit that crosses it: a limit of 1000 pages would
    // allow 1100 frames. The product comes before the division, so nothing is lost to rounding.
    EXPECT_LE(frames, static_cast<std::uintmax_t>(station::db::sqlite_checkpoint_pages) * 11 / 10)
        << "of all " << records << " records' frames";
    EXPECT_EQ(place.count("SELECT COUNT(*) FROM runs"), records);
}

} // namespace
} // namespace storage_test

namespace storage_test {
namespace {

// What a record costs at its commit is the pages it makes durable: each index
// it touches is a page at least. A board's record of 5 steps and 20 access
// points stored alone, as a station stores one that finished by itself.
TEST(SqliteStorage, ARecordAloneMakesFewPagesDurable) {
    TempDir dir;
    const Place place(Engine::sqlite, dir.path());
    auto storage = station::open_storage(place.url());
    // The same size for each n, unlike batch_record, so that the frames can be divided among the
    // records.
    const auto record = [](int n) {
        RunSpec run;
        run.id = run_id(n);
        run.board = "b" + std::to_string(n % 16);
        run.steps = 5;
        run.access_points = 20;
        run.limits = {reference("bench-24", "2.4", -40, -70, -10),
                      reference("bench-5", "5", -50, -80, -10)};
        return make_record(run);
    };
    // Stored before the count begins, so that the tables and their indexes already hold rows.
    for (int n = 1; n <= 20; ++n)
        storage->store(record(n));
    // TRUNCATE writes the pages back and cuts the WAL to zero bytes, so the frames counted later
    // come from the next 20 records.
    place.script("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::filesystem::path wal = place.url().substr(7) + "-wal";
    // If a reader had held the checkpoint up, old frames would be counted as well; the test ends
    // here then.
    ASSERT_EQ(std::filesystem::file_size(wal), 0U);
    constexpr int stored = 20;
    // New ids, 21 to 40: a repeated one would be a delivery already made and cost next to nothing.
    for (int n = 21; n < 21 + stored; ++n)
        storage->store(record(n));
    const auto frames = wal_frames(place);
    // A bound on the sum, 20 times 18 = 360 frames, so one record may cost more if others cost
    // less.
    EXPECT_LE(frames, static_cast<std::uintmax_t>(stored * 18)) << frames / stored << " per record";
}

} // namespace
} // namespace storage_test
