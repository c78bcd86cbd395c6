// The read commands over records a real storage holds, on both engines:
// every nullable field null in turn (and all at once) is read as such by
// history, yield and report; text that would drive a terminal reaches it
// with its control characters made visible, and the JSON answers and the
// database keep it as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <tuple>

#include "station/storage/storage.h"
#include "tests/station/storage/engine.h"
#include "tests/station/storage/records.h"
#include "tests/station/views/fields.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using storage_test::Engine;
using views_test::station;

// Stores one record through the real storage, then runs the read commands on that database and
// checks their status, output and error text. The parameterized tests make their own temporary
// directory and database for each case, so a count of one run or one line is exact. JSON answers
// are parsed and compared as values, while plain answers are searched for the text they must show.
// The last test stores nothing and names a database in a directory it never makes, to see how the
// commands fail.
std::vector<json> json_lines(const std::string &out) {
    std::vector<json> all;
    std::istringstream lines(out);
    // Parsing without exceptions turns a line that is not JSON into a discarded value. It is still
    // added, so it counts in the size that callers check.
    for (std::string line; std::getline(lines, line);)
        all.push_back(json::parse(line, nullptr, false));
    return all;
}

// The board's id, else its MAC: what an operator asks history for.
std::string asked_board(const json &record) {
    // On a const json, operator[] with an absent key is undefined, so board, id and mac must be
    // present in the record, even if null.
    const json &board = record["board"];
    if (board["id"].is_string())
        return board["id"];
    if (board["mac"].is_string())
        return board["mac"];
    // With neither name there is nothing to ask for: the caller skips history and goes on to yield
    // and report.
    return "";
}

// GoogleTest allows only letters, digits and underscores in these names, so "/board/id" becomes
// "board_id". Two pointers that differ only in punctuation would get the same name.
std::string case_name(const std::string &pointer) {
    std::string name;
    // The cast matters because isalnum is undefined for a negative char. An empty pointer is fine:
    // its [0] is the terminating zero, and the loop has nothing to do.
    for (const char c : pointer.substr(pointer[0] == '/' ? 1 : 0))
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return name;
}

class NullField : public testing::TestWithParam<std::tuple<Engine, views_test::NullCase>> {};

TEST_P(NullField, IsReadAsNullByEveryCommand) {
    const auto &[engine, nulled] = GetParam();
    storage_test::TempDir dir;
    const storage_test::Place place(engine, dir.path());
    const json record =
        views_test::with_nulls(views_test::full_record(storage_test::run_id(1)), nulled);
    const bool failed = record["outcome"] == "FAIL";
    std::string why;
    // A record that fails this check ends the case with the reason, before any command is judged
    // on it.
    ASSERT_TRUE(views_test::valid_records(record.dump(), dir.path(), why)) << why;
    // The name before :: is looked up among namespaces and types only, so this is the namespace,
    // although station(...) below calls the one from views_test.
    station::open_storage(place.url())->store(record);

    const std::string board = asked_board(record);
    if (!board.empty()) {
        const auto shown = station({"history", "--db", place.url(), board});
        // The conversion throws on null, so run_id must stay a string in a case that has a board
        // to ask for. The same holds for outcome where the station is null.
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find(record["run_id"].get<std::string>()), std::string::npos)
            << shown.out;
        if (record["station"].is_null()) {
            EXPECT_NE(shown.out.find(record["outcome"].get<std::string>()), std::string::npos)
                << shown.out;
        }
        const auto lines = station({"history", "--json", "--db", place.url(), board});
        EXPECT_EQ(lines.status, 0) << lines.err;
        const auto records = json_lines(lines.out);
        ASSERT_EQ(records.size(), 1U) << lines.out;
        // Comparing whole records catches a null that came back as an empty string or lost its
        // key, since JSON values differ in both cases.
        EXPECT_EQ(records[0], record);
    }

    const auto table = station({"yield", "--db", place.url()});
    EXPECT_EQ(table.status, 0) << table.err;
    // With a single run the yield is 0 of 1 or 1 of 1. The space before 0.0% is needed, because
    // "100.0%" also contains "0.0%".
    EXPECT_NE(table.out.find(failed ? " 0.0%" : "100.0%"), std::string::npos) << table.out;
    const auto yield = station({"yield", "--json", "--db", place.url()});
    ASSERT_EQ(yield.status, 0) << yield.err;
    // If the answer is an object without "stations", this yields null, whose size is 0, and the
    // next check stops the test before rows[0] is used.
    const json rows = json::parse(yield.out, nullptr, false)["stations"];
    ASSERT_EQ(rows.size(), 1U) << yield.out;
    // A null station still gets a row of its own, and its run is counted there.
    EXPECT_EQ(rows[0]["station"], record["station"]);
    EXPECT_EQ(rows[0]["tested"], 1);
    EXPECT_EQ(rows[0]["failed"], failed ? 1 : 0);

    const fs::path page = dir.path() / "report.html";
    const auto report = station({"report", "--db", place.url(), "--out", page.string()});
    EXPECT_EQ(report.status, 0) << report.err;
    // file_size throws for a missing file, so a missing page counts as 0 bytes and fails as an
    // ordinary check.
    EXPECT_GT(fs::exists(page) ? fs::file_size(page) : 0, 0U);
}

INSTANTIATE_TEST_SUITE_P(Records, NullField,
                         testing::Combine(testing::Values(Engine::sqlite, Engine::postgresql),
                                          testing::ValuesIn(views_test::null_cases())),
                         [](const auto &info) {
                             return case_name(std::get<1>(info.param).name) + "_" +
                                    (std::get<0>(info.param) == Engine::sqlite ? "sqlite"
                                                                               : "postgresql");
                         });

// Where a board's text sits in the record, and which answers show it:
// history of its board, history of a board that has no run, yield.
struct Hostile {
    // Goes into the test's name unfiltered, unlike the pointers given to case_name, so it may hold
    // only letters, digits and underscores.
    const char *name;
    const char *pointer;
    // False means only that the text is not looked for in that answer; the terminal check applies
    // to it all the same.
    bool in_history, in_missing, in_yield;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Hostile.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Hostile &c, std::ostream *os) {
    *os << c.name;
}

const Hostile hostile_cases[] = {
    {"cause", "/cause", true, false, true},
    {"station", "/station", true, false, true},
    {"board_id", "/board/id", false, true, false},
};

class HostileText : public testing::TestWithParam<std::tuple<Engine, Hostile>> {};

TEST_P(HostileText, ReachesTheTerminalVisibleAndTheDatabaseAsItIs) {
    const auto &[engine, where] = GetParam();
    storage_test::TempDir dir;
    const storage_test::Place place(engine, dir.path());
    json record = views_test::full_record(storage_test::run_id(2));
    record[json::json_pointer(where.pointer)] = views_test::hostile;
    station::open_storage(place.url())->store(record);
    // In the board_id case this is the hostile text itself, so it also reaches the commands as an
    // argument.
    const std::string board = record["board"]["id"];

    const struct {
        std::vector<std::string> args;
        bool shows;
    } answers[] = {
        {{"history", "--db", place.url(), board}, where.in_history},
        {{"history", "--db", place.url(), board + "-none"}, where.in_missing},
        {{"yield", "--db", place.url()}, where.in_yield},
    };
    for (const auto &answer : answers) {
        const auto r = station(answer.args);
        // Asking for a board that has no run is an answer, not an error: the "-none" query must
        // also end with 0.
        EXPECT_EQ(r.status, 0) << r.err;
        // Both streams are checked together, as either can end up on the terminal.
        EXPECT_TRUE(views_test::terminal_safe(r.out + r.err)) << answer.args[0] << ":\n" << r.out;
        if (answer.shows) {
            EXPECT_NE(r.out.find(views_test::hostile_shown), std::string::npos)
                << answer.args[0] << ":\n"
                << r.out;
        }
    }

    // The JSON answers and the database keep it whole.
    const auto lines = station({"history", "--json", "--db", place.url(), board});
    // Parsing undoes JSON's escapes, so the comparison below is with the original characters, not
    // with their escaped spelling.
    const auto records = json_lines(lines.out);
    ASSERT_EQ(records.size(), 1U) << lines.out;
    EXPECT_EQ(records[0][json::json_pointer(where.pointer)], views_test::hostile);
    if (where.in_yield) {
        const auto yield = station({"yield", "--json", "--db", place.url()});
        // dump() gives the text quoted and escaped as it stands inside JSON, so the raw output can
        // be searched for it.
        EXPECT_NE(yield.out.find(json(views_test::hostile).dump()), std::string::npos) << yield.out;
    }
    const auto stored = place.rows("SELECT record FROM runs");
    ASSERT_EQ(stored.size(), 1U);
    // Reads the column directly, past the commands. An SQL NULL becomes a JSON null, which fails
    // the comparison instead of throwing on an empty optional.
    EXPECT_EQ(json::parse(stored[0][0].value_or("null"))[json::json_pointer(where.pointer)],
              views_test::hostile);
}

INSTANTIATE_TEST_SUITE_P(Records, HostileText,
                         testing::Combine(testing::Values(Engine::sqlite, Engine::postgresql),
                                          testing::ValuesIn(hostile_cases)),
                         [](const auto &info) {
                             return std::string(std::get<1>(info.param).name) + "_" +
                                    (std::get<0>(info.param) == Engine::sqlite ? "sqlite"
                                                                               : "postgresql");
                         });

} // namespace

namespace {

// The station's own messages quote what they were handed: a database's
// name, and what the database said of it.
TEST(Messages, NameADatabaseThatCannotBeOpenedHarmlessly) {
    storage_test::TempDir dir;
    // The hostile text is in the name of a directory that this test does not create, so the
    // database file below it cannot be opened.
    const std::string db =
        "sqlite:" + (dir.path() / ("gone-" + views_test::hostile) / "x.db").string();
    // The page would go to a directory that exists, which leaves the database as the reason for
    // report to fail.
    const std::string page = (dir.path() / "report.html").string();
    for (const std::vector<std::string> &args : {
             std::vector<std::string>{"history", "--db", db, "b01"},
             std::vector<std::string>{"yield", "--db", db},
             std::vector<std::string>{"report", "--db", db, "--out", page},
         }) {
        const auto r = station(args);
        EXPECT_EQ(r.status, 3) << args[0] << ": " << r.out << r.err;
        EXPECT_TRUE(views_test::terminal_safe(r.out + r.err)) << args[0] << ": " << r.err;
        // The message must be on the error stream and still name the directory, with its control
        // characters in their visible form.
        EXPECT_NE(r.err.find("gone-" + views_test::hostile_shown), std::string::npos)
            << args[0] << ": " << r.err;
    }
}

} // namespace
