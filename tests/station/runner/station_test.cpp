// The station's mechanics, the real program against boards whose command is
// a small script (tests/station/runner/fake-board.sh): each kind of end a
// board's command can have, the time-out stopping its whole process group,
// retries for ERROR only, Ctrl-C and SIGTERM, a bad station file, the limit
// of boards at once, and the records read back from the database.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/station/runner/gone.h"
#include "tests/support/board.h"
#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using station_test::gone;

// `how` reaches the board's script as an argument and picks its behaviour: a plain word such as
// PASS, silent or hang, or a word with a value after it, such as "own-id:" and a run id. The tests
// steer a board through this string alone, and recognise its records and the files it leaves by
// `id`.
struct BoardSpec {
    std::string id, how;
};

// Station file, database and the files the boards' scripts leave share one folder per test. gtest
// builds a new fixture for each test, so attempts and records are never counted across tests,
// while two runs within one test do share line.db.
class Station : public testing::Test {
  protected:
    void SetUp() override {
        std::string templ = fs::temp_directory_path() / "station-test-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    // Runs after a failed ASSERT too, since that only leaves the test's body.
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return (fs::path(dir_) / name).string(); }

    // A station file of these boards; `extra` holds more of its keys.
    // `handed` are the template's last words: the ids the station hands.
    std::string station_file(const std::vector<BoardSpec> &boards,
                             const std::string &extra = "parallel = 4\ntimeout_s = 60\n",
                             const std::string &handed = ", \"{run_id}\"") {
        // `handed` begins with its own comma because it is pasted behind "{how}" inside the
        // command's array; an empty string ends the command there, and the board is then told no
        // run id.
        std::ostringstream f;
        f << "station = \"st-test\"\n"
          << extra << "database = \"sqlite:line.db\"\n"
          << "command = [" << json(FAKE_BOARD) << ", " << json(dir_)
          << ", \"{board}\", \"{station}\", \"{how}\"" << handed << "]\n";
        for (const auto &b : boards)
            f << "\n[[board]]\nid = " << json(b.id) << "\nhow = " << json(b.how) << "\n";
        // The name is the same at every call, so a second call in one test replaces the first
        // file. Its path, and with it the place of line.db, stays the same.
        const std::string file = path("station.toml");
        std::ofstream(file) << f.str();
        return file;
    }

    // Returns only when the program has ended. A test that must act on a running station, such as
    // one sending it a signal, spawns it directly to have its pid.
    static board::Result station(const std::vector<std::string> &args) {
        std::vector<std::string> argv{MERROW_STATION};
        argv.insert(argv.end(), args.begin(), args.end());
        board::Spawned run(argv);
        return run.finish();
    }

    board::Result run(const std::vector<BoardSpec> &boards,
                      const std::string &extra = "parallel = 4\ntimeout_s = 60\n") {
        return station({"run", "--json", station_file(boards, extra)});
    }

    // The records of --json output, each checked against the record's schema.
    std::vector<json> records(const std::string &out) {
        std::vector<json> all;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            json j = json::parse(line, nullptr, false);
            // EXPECT rather than ASSERT, since a fatal assertion can only stand in a function
            // returning void.
            EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
            all.push_back(j);
        }
        validate(out);
        return all;
    }

    void validate(const std::string &lines) {
        // Empty output is normal here: history of a board with no records gives no line, and
        // records() still passes it on.
        if (access(VALIDATE_RECORD, R_OK) != 0 || lines.empty())
            return; // the schema's checker is not in this tree
        const std::string file = path("records.jsonl");
        // Opening truncates the file, so each check sees just the lines of its own call.
        std::ofstream(file) << lines;
        board::Spawned check({"python3", VALIDATE_RECORD, file});
        const board::Result r = check.finish();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }

    // Keeps the order of the output, so for one board the first element is its first attempt in a
    // batch's records.
    std::vector<json> of_board(const std::vector<json> &all, const std::string &id) {
        std::vector<json> mine;
        for (const auto &r : all)
            if (r["board"]["id"] == id)
                mine.push_back(r);
        return mine;
    }

    // Counts the lines of the file the board's script keeps of its starts. If the script never ran
    // there is no file, the stream fails at once and the count is 0, which is how tests show that
    // a board was not started. It is independent of the station's own records.
    int attempts(const std::string &board) const {
        std::ifstream in(path(board + ".attempts"));
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }

    // A board's attempts in the order they ran (history gives the newest first).
    std::vector<json> history(const std::string &board) {
        const board::Result r = station({"history", "--json", "--db", path("line.db"), board});
        EXPECT_EQ(r.status, 0) << r.err;
        // The reverse iterators turn newest first into the order of running, so index i here
        // matches index i of the batch's output for the same board.
        const auto newest_first = records(r.out);
        return {newest_first.rbegin(), newest_first.rend()};
    }

    // The database holds a board's records as the batch gave them, in order.
    void expect_stored(const std::string &board, const std::vector<json> &given) {
        const auto stored = history(board);
        // Fatal, because the loop below indexes both lists by the same i.
        ASSERT_EQ(stored.size(), given.size());
        for (std::size_t i = 0; i < given.size(); ++i)
            EXPECT_EQ(stored[i]["run_id"], given[i]["run_id"]);
    }

    // The pid a board's script left for its grandchild.
    int grandchild(const std::string &board) const {
        std::ifstream in(path(board + ".grandchild"));
        // Stays 0 when the file is not there or holds no number, so a caller can tell "no pid"
        // from a real one before asking whether the process is gone.
        int pid = 0;
        in >> pid;
        return pid;
    }

    // A string rather than a path, since it is quoted through json() into the command and put in
    // place of "@" and "{dir}" in the tables' texts.
    std::string dir_;
};

// A non-empty in_log also says who made the record: the test then expects the station as its host
// and a null plugin. So a board's own ERROR, such as bad-command, leaves it empty.
struct Outcome {
    const char *how;
    const char *outcome;
    const char *cause;  // "" for none
    const char *in_log; // "" for no log
};

// Boards get their ids by position, b01 first, which is why the texts in in_log can name b01 or
// b02.
struct Batch {
    const char *name;
    std::vector<Outcome> boards;
    int exit_status;
};

// gtest finds this by the argument's type, so it has to be in the type's namespace; without it a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const Batch &c, std::ostream *os) {
    *os << c.name;
}

// The exit status follows the worst end: 0 when all passed, 1 with a FAIL, 3 as soon as there is
// an ERROR. FAIL beside ERROR therefore gives 3, not 1. A record the station refuses counts as an
// ERROR even when the board said PASS.
const Batch batches[] = {
    {"all_passed", {{"PASS", "PASS", "", ""}, {"PASS", "PASS", "", ""}}, 0},
    {"a_failure_is_1", {{"PASS", "PASS", "", ""}, {"FAIL", "FAIL", "no-5ghz-ap", ""}}, 1},
    {"an_error_outweighs_a_failure",
     {{"FAIL", "FAIL", "no-5ghz-ap", ""}, {"ERROR", "ERROR", "bad-command", ""}},
     3},
    {"no_record_is_an_error",
     {{"PASS", "PASS", "", ""}, {"silent", "ERROR", "no-record", "error output of b02"}},
     3},
    {"a_command_that_dies_keeps_its_error_output",
     {{"die", "ERROR", "command-failed", "last words of b01"}},
     3},
    // Only a record that keeps every rule, and is the attempt's own, is its verdict.
    {"a_record_that_breaks_a_rule_is_an_error",
     {{"PASS", "PASS", "", ""}, {"bent", "ERROR", "bad-record", "breaks a rule: (the record)"}},
     3},
    {"a_record_cut_short_is_an_error", {{"cut", "ERROR", "bad-record", "not JSON"}}, 3},
    {"a_record_naming_another_board_is_an_error",
     {{"foreign", "ERROR", "foreign-record", "names board \"VICTIM-b99\", not \"b01\""}},
     3},
    {"a_record_with_another_run_id_is_an_error",
     {{"own-id:0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c", "ERROR", "foreign-record",
       "run id 0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c is not the attempt's"}},
     3},
    {"a_failure_then_a_pass_is_an_error",
     {{"fail-then-pass", "ERROR", "several-records", "gave 2 records"}},
     3},
};

// Station is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StationBatch : public Station, public testing::WithParamInterface<Batch> {};

TEST_P(StationBatch, EachBoardHasItsRecordAndTheBatchItsExitStatus) {
    const Batch &batch = GetParam();
    std::vector<BoardSpec> boards;
    // The index counts from 0 and the ids from 1: i = 0 gives "b01". The fixed "b0" keeps ids at
    // two digits for up to nine boards.
    for (std::size_t i = 0; i < batch.boards.size(); ++i)
        boards.push_back({"b0" + std::to_string(i + 1), batch.boards[i].how});
    const board::Result r = run(boards);
    EXPECT_EQ(r.status, batch.exit_status) << r.err;
    const auto all = records(r.out);
    for (std::size_t i = 0; i < boards.size(); ++i) {
        const Outcome &want = batch.boards[i];
        // Up to four boards run at once and may finish in any order, so a record is found by its
        // board's id and not by its place in the output.
        const auto mine = of_board(all, boards[i].id);
        ASSERT_EQ(mine.size(), 1U) << boards[i].id;
        const json &rec = mine[0];
        EXPECT_EQ(rec["outcome"], want.outcome) << boards[i].id;
        EXPECT_EQ(rec["station"], "st-test");
        // A row without a cause demands null, so an empty string in the record would fail.
        if (*want.cause != '\0')
            EXPECT_EQ(rec["cause"], want.cause) << boards[i].id;
        else
            EXPECT_TRUE(rec["cause"].is_null()) << rec.dump();
        if (*want.in_log != '\0') {
            ASSERT_TRUE(rec["log"].is_string()) << rec.dump();
            EXPECT_NE(rec["log"].get<std::string>().find(want.in_log), std::string::npos)
                << rec["log"];
            // Made by the station, in the host's shape.
            EXPECT_EQ(rec["host"]["name"], "merrow-station");
            EXPECT_TRUE(rec["plugin"].is_null());
        }
        // The database holds what the views showed.
        const auto stored = history(boards[i].id);
        ASSERT_EQ(stored.size(), 1U);
        EXPECT_EQ(stored[0]["run_id"], rec["run_id"]);
        EXPECT_EQ(stored[0]["outcome"], rec["outcome"]);
    }
}

// The row's name becomes part of the test's name, so it may hold only letters, digits and
// underscores, and must differ from the others in the table.
INSTANTIATE_TEST_SUITE_P(Kinds, StationBatch, testing::ValuesIn(batches),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Station, ARecordForAnotherBoardLeavesThatBoardUntouched) {
    const board::Result r = run({{"b01", "foreign"}});
    EXPECT_EQ(r.status, 3) << r.err;
    ASSERT_EQ(history("b01").size(), 1U);
    EXPECT_EQ(history("b01")[0]["cause"], "foreign-record");
    // The error is filed under b01, the board that was run; under the name in the foreign record
    // the history must be empty.
    EXPECT_TRUE(history("VICTIM-b99").empty());
}

// A template that hands no run id: two boards giving the same one. The first
// is kept as given; the second neither replaces nor joins it.
TEST_F(Station, ARunIdGivenTwiceIsKeptOnceAndTheOtherAttemptIsAnError) {
    // The empty `handed` matters: had the station given a run id, a record with another would be
    // refused as foreign before the question of a duplicate came up. parallel = 1 makes b01 the
    // first to use the id.
    const std::string id = "0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c";
    const board::Result r =
        station({"run", "--json",
                 station_file({{"b01", "own-id:" + id}, {"b02", "own-id:" + id}},
                              "parallel = 1\ntimeout_s = 60\n", "")});
    EXPECT_EQ(r.status, 3) << r.err;
    const auto first = history("b01"), second = history("b02");
    ASSERT_EQ(first.size(), 1U);
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(first[0]["run_id"], id);
    EXPECT_EQ(first[0]["outcome"], "PASS");
    EXPECT_EQ(second[0]["outcome"], "ERROR");
    EXPECT_EQ(second[0]["cause"], "duplicate-run-id");
    // The refused attempt is stored under another run id, so both rows can exist, and its log
    // keeps the id that was given twice.
    EXPECT_NE(second[0]["run_id"], id);
    EXPECT_NE(second[0]["log"].get<std::string>().find(id), std::string::npos);
}

// Across batches the database holds the first; the repeat is not kept and
// the batch says so.
TEST_F(Station, ARunIdStoredBeforeIsNotOverwritten) {
    const std::string id = "0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c";
    const std::string extra = "parallel = 1\ntimeout_s = 60\n";
    // Both runs use the same folder and so the same line.db; only the board's name in the
    // rewritten station file differs. The first must end with 0, or the second would meet no
    // stored id.
    EXPECT_EQ(station({"run", station_file({{"b01", "own-id:" + id}}, extra, "")}).status, 0);
    const board::Result again =
        station({"run", station_file({{"b02", "own-id:" + id}}, extra, "")});
    // The board itself gives a good record both times; the status is 3 because that record could
    // not be kept, and standard error names its id.
    EXPECT_EQ(again.status, 3) << again.err;
    EXPECT_NE(again.err.find(id), std::string::npos) << again.err;
    ASSERT_EQ(history("b01").size(), 1U);
    EXPECT_EQ(history("b01")[0]["run_id"], id);
    EXPECT_TRUE(history("b02").empty());
}

TEST_F(Station, AProgramThatCannotBeRunIsRefusedWithItsLineBeforeAnyBoardRuns) {
    const std::string file = path("station.toml");
    // Written by hand because station_file always runs the fake board. command is the third line,
    // which the expected ":3:" relies on.
    std::ofstream(file) << "station = \"st-test\"\ndatabase = \"sqlite:line.db\"\n"
                           "command = [\"" +
                               path("no-such-program") + "\"]\n[[board]]\nid = \"b01\"\n";
    const board::Result r = station({"run", "--json", file});
    // 2 is the status for a batch that was refused, as against 3 for one that ran and had errors;
    // the empty output confirms that no record was made.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "") << "a board ran";
    EXPECT_NE(r.err.find(file + ":3: command: cannot run " + path("no-such-program")),
              std::string::npos)
        << r.err;
}

TEST_F(Station, AProgramThatCannotRunAfterAllIsThatAttemptsCommandFailure) {
    // b02's program is there when the file is read; b01 removes it. b03's
    // looks runnable, but names an interpreter that is not there.
    const std::string program = path("b02-board.sh"), bad = path("bad-interpreter.sh");
    // copy_file carries the permissions along, so the copy is executable like the script itself.
    fs::copy_file(FAKE_BOARD, program);
    std::ofstream(bad) << "#!/nonexistent/sh\n";
    // A file made by ofstream has no execute permission. With it, the kernel gets as far as the #!
    // line and then reports the interpreter as not found, the same "No such file" that a removed
    // program gives.
    fs::permissions(bad, fs::perms::owner_all);
    const std::string file = path("station.toml");
    // {program} as the first word of the command gives every board a program of its own. b01 has
    // to finish before b02 is started, or its removal of the file would come too late.
    std::ofstream(file) << "station = \"st-test\"\ndatabase = \"sqlite:line.db\"\n"
                        << "command = [\"{program}\", " << json(dir_)
                        << ", \"{board}\", \"{station}\", \"{how}\"]\n"
                        << "[[board]]\nid = \"b01\"\nprogram = " << json(FAKE_BOARD)
                        << "\nhow = " << json("remove:" + program) << "\n"
                        << "[[board]]\nid = \"b02\"\nprogram = " << json(program)
                        << "\nhow = \"PASS\"\n"
                        << "[[board]]\nid = \"b03\"\nprogram = " << json(bad)
                        << "\nhow = \"PASS\"\n";
    const board::Result r = station({"run", "--json", file});
    EXPECT_EQ(r.status, 3) << r.err;
    const auto all = records(r.out);
    ASSERT_EQ(all.size(), 3U) << r.out;
    EXPECT_EQ(of_board(all, "b01").at(0)["outcome"], "PASS");
    for (const auto &[id, prog] : {std::pair{"b02", program}, std::pair{"b03", bad}}) {
        // at() throws when the board has no record, which gtest reports as a failure, where [0]
        // would read past the end.
        const json rec = of_board(all, id).at(0);
        EXPECT_EQ(rec["outcome"], "ERROR") << id;
        EXPECT_EQ(rec["cause"], "command-failed") << id;
        EXPECT_NE(rec["log"].get<std::string>().find("cannot run " + prog + ": No such file"),
                  std::string::npos)
            << rec["log"];
        // Neither program got as far as running, so the script's count stays 0 although the
        // station holds a record of the attempt.
        EXPECT_EQ(attempts(id), 0) << id;
    }
}

TEST_F(Station, ATimeOutStopsTheBoardsWholeProcessGroup) {
    // With a time-out of 1 s the duration must come to at least 1000 ms; no upper bound is set,
    // since stopping the group takes time as well.
    const board::Result r = run({{"b01", "hang"}}, "timeout_s = 1\n");
    EXPECT_EQ(r.status, 3) << r.err;
    const auto all = records(r.out);
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0]["outcome"], "ERROR");
    EXPECT_EQ(all[0]["cause"], "time-out");
    EXPECT_GE(all[0]["duration_ms"].get<long>(), 1000);
    // What the board wrote before it was stopped must survive in the station's record.
    EXPECT_NE(all[0]["log"].get<std::string>().find("error output of b01"), std::string::npos);
    // The grandchild ignored SIGTERM: only the group's SIGKILL ended it.
    const int pid = grandchild("b01");
    // A pid of 0 means the script left none; going on would ask about a process that is not the
    // board's.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid)) << "the board's grandchild " << pid << " outlived the time-out";
}

// `retries` is what the station may add, `attempts` the runs in all: 2 retries allow 3 attempts.
// The exit status follows the last attempt, so "flaky", an ERROR and then a PASS, ends with 0
// after 2 attempts and leaves its second retry unused.
struct Retry {
    const char *name;
    const char *how;
    int retries;
    int attempts;
    const char *last_outcome;
    int exit_status;
};

void PrintTo(const Retry &c, std::ostream *os) {
    *os << c.name;
}

const Retry retry_cases[] = {
    {"error_is_tried_again_until_retries_end", "ERROR", 2, 3, "ERROR", 3},
    {"no_record_is_tried_again", "silent", 1, 2, "ERROR", 3},
    {"an_error_then_a_pass_passes", "flaky", 2, 2, "PASS", 0},
    {"a_failure_is_never_tried_again", "FAIL", 2, 1, "FAIL", 1},
    {"a_pass_is_not_tried_again", "PASS", 2, 1, "PASS", 0},
};

class StationRetry : public Station, public testing::WithParamInterface<Retry> {};

TEST_P(StationRetry, OnlyAnErrorIsTriedAgainAndEveryAttemptIsKept) {
    const Retry &c = GetParam();
    const board::Result r =
        run({{"b01", c.how}}, "retries = " + std::to_string(c.retries) + "\ntimeout_s = 60\n");
    EXPECT_EQ(r.status, c.exit_status) << r.err;
    // Two counts that must agree: the starts noted by the script, and below it the records printed
    // by the station. A run without a record, or a record without a run, shows up as a difference.
    EXPECT_EQ(attempts("b01"), c.attempts);
    const auto all = records(r.out);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(c.attempts));
    EXPECT_EQ(all.back()["outcome"], c.last_outcome);
    expect_stored("b01", all);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StationRetry, testing::ValuesIn(retry_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A verdict counts only from the line's release, judged on the station's own
// limits, however they reached the board: each attempt's outcome and cause,
// retries, and what the batch's exit status makes of them.
struct Held {
    // The rows vary three things apart from each other: what the station demands (`keys`), what it
    // tells the board (`handed`) and what the board answers (`how`).
    const char *name;
    const char *keys;   // station-file keys besides limits and retries
    const char *handed; // the template's last words
    std::string how;    // the board's
    int retries;
    // The space is always there: an attempt with a null cause is written "PASS ", and without the
    // trailing space the comparison fails.
    std::vector<std::string> attempts; // "OUTCOME cause" of each, in order
    const char *in_log;                // of the last attempt's record ("" for none)
    int exit_status;
};

void PrintTo(const Held &c, std::ostream *os) {
    *os << c.name;
}

constexpr const char *kStdin = "limits_on_stdin = true\n";
constexpr const char *kRunId = ", \"{run_id}\"";
// These three keys match the fields of "release:ab01:0.1-2:0.1" in order: build ID, package
// version, host's version. An empty field, as in "release::0.1-2:0.1", is expected back as null.
constexpr const char *kRelease = "plugin_build_id = \"ab01\"\nplugin_package_version = \"0.1-2\"\n"
                                 "host_version = \"0.1\"\n";
// The station's limits, and others a board might hold.
constexpr const char *kLimits = "[bands]\nrequired = [\"2.4\", \"5\"]\n";
// Looser than the station's limits: a board judged on these could pass without 5 GHz, which is why
// its PASS must not count.
constexpr const char *kOther = "[bands]\nrequired = [\"2.4\"]\n";

// Board paths are known only once the fixture has its folder: "@" stands for it.
const Held held_cases[] = {
    {"on_stdin_the_stations_limits_pass", kStdin, kRunId, "stdin", 0, {"PASS "}, "", 0},
    {"on_stdin_other_limits_are_an_error",
     kStdin,
     kRunId,
     "limits:@/other.toml",
     0,
     {"ERROR wrong-limits"},
     "not judged on the station's limits",
     3},
    {"on_stdin_no_limits_are_an_error",
     kStdin,
     kRunId,
     "PASS",
     0,
     {"ERROR wrong-limits"},
     "limits of SHA-256 null, not the station's ",
     3},
    {"a_path_handed_is_held_alike",
     "",
     ", \"{run_id}\", \"{limits}\"",
     "limits:@/limits.toml",
     0,
     {"PASS "},
     "",
     0},
    {"a_path_handed_and_other_limits",
     "",
     ", \"{run_id}\", \"{limits}\"",
     "limits:@/other.toml",
     0,
     {"ERROR wrong-limits"},
     "",
     3},
    {"limits_not_handed_are_not_checked", "", kRunId, "limits:@/other.toml", 0, {"PASS "}, "", 0},
    {"a_failure_on_other_limits_is_an_error",
     kStdin,
     kRunId,
     "FAIL",
     0,
     {"ERROR wrong-limits"},
     "",
     3},
    {"the_release_named_passes", kRelease, kRunId, "release:ab01:0.1-2:0.1", 0, {"PASS "}, "", 0},
    {"another_build_id",
     kRelease,
     kRunId,
     "release:ab02:0.1-2:0.1",
     0,
     {"ERROR wrong-release"},
     "build ID is \"ab02\", not the station's \"ab01\"",
     3},
    {"no_build_id",
     kRelease,
     kRunId,
     "release::0.1-2:0.1",
     0,
     {"ERROR wrong-release"},
     "build ID is null, not the station's \"ab01\"",
     3},
    {"another_package_version",
     kRelease,
     kRunId,
     "release:ab01:0.1-1:0.1",
     0,
     {"ERROR wrong-release"},
     "package version is \"0.1-1\", not the station's \"0.1-2\"",
     3},
    {"another_host_version",
     kRelease,
     kRunId,
     "release:ab01:0.1-2:0.0",
     0,
     {"ERROR wrong-release"},
     "host's version is \"0.0\", not the station's \"0.1\"",
     3},
    {"a_boards_own_error_keeps_its_cause",
     kRelease,
     kRunId,
     "ERROR",
     0,
     {"ERROR bad-command"},
     "",
     3},
    {"the_release_comes_before_the_limits",
     "limits_on_stdin = true\nplugin_build_id = \"ab01\"\n",
     kRunId,
     "limits:@/other.toml",
     0,
     {"ERROR wrong-release"},
     "",
     3},
    {"other_limits_are_tried_again_and_the_last_counts",
     kStdin,
     kRunId,
     "old-first:limits:@/other.toml",
     1,
     {"ERROR wrong-limits", "PASS "},
     "",
     0},
    {"another_release_is_tried_again_until_retries_end",
     kRelease,
     kRunId,
     "release:ab02:0.1-2:0.1",
     2,
     {"ERROR wrong-release", "ERROR wrong-release", "ERROR wrong-release"},
     "",
     3},
};

class StationHeld : public Station, public testing::WithParamInterface<Held> {};

// The same run is looked at from three sides: the exit status, the outcome and cause of each
// record in turn, and the script's own count of starts. The last shows that a refused PASS really
// was run again and not just recorded again.
TEST_P(StationHeld, ARecordCountsOnlyFromTheReleaseOnTheStationsLimits) {
    const Held &c = GetParam();
    std::ofstream(path("limits.toml")) << kLimits;
    std::ofstream(path("other.toml")) << kOther;
    std::string how = c.how;
    // Replaces the first "@" only, which is enough since no row has two: "limits:@/other.toml"
    // becomes the full path of the file written above.
    if (const auto at = how.find('@'); at != std::string::npos)
        how.replace(at, 1, dir_);
    // limits is set in every case, also where the command neither hands the path nor uses standard
    // input. Such a board's record passes with other limits, because the station holds a record
    // only to limits it handed over.
    const std::string keys = std::string(c.keys) +
                             "limits = \"limits.toml\"\nretries = " + std::to_string(c.retries) +
                             "\ntimeout_s = 60\n";
    const board::Result r =
        station({"run", "--json", station_file({{"b01", how}}, keys, c.handed)});
    EXPECT_EQ(r.status, c.exit_status) << r.err;
    const auto all = records(r.out);
    ASSERT_EQ(all.size(), c.attempts.size()) << r.out;
    EXPECT_EQ(attempts("b01"), static_cast<int>(c.attempts.size()));
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A passing record has a null cause, and get<std::string>() on null would throw; null
        // becomes "" and gives the trailing space the table expects.
        const std::string cause =
            all[i]["cause"].is_string() ? all[i]["cause"].get<std::string>() : "";
        EXPECT_EQ(all[i]["outcome"].get<std::string>() + " " + cause, c.attempts[i]) << i;
    }
    // The text is looked for in the last record, so in a row with retries it speaks of the final
    // attempt.
    if (*c.in_log != '\0') {
        const std::string log =
            all.back()["log"].is_string() ? all.back()["log"].get<std::string>() : "";
        EXPECT_NE(log.find(c.in_log), std::string::npos) << log;
    }
    // Every attempt is kept, the refused ones as the station's own records.
    expect_stored("b01", all);
}

INSTANTIATE_TEST_SUITE_P(Cases, StationHeld, testing::ValuesIn(held_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Read once before the first board: a limits file removed while the batch runs
// still reaches the boards after, as the bytes every record is held to.
TEST_F(Station, TheLimitsAreReadOnceBeforeTheFirstBoard) {
    std::ofstream(path("limits.toml")) << kLimits;
    std::ofstream(path("other.toml")) << kOther;
    // parallel = 1 puts the removal by b01 before the start of b02. A station that opened the file
    // again for each board would have nothing left to send to b02.
    const board::Result r =
        station({"run", "--json",
                 station_file({{"b01", "remove:" + path("limits.toml")}, {"b02", "stdin"}},
                              std::string(kStdin) + "limits = \"limits.toml\"\nparallel = 1\n")});
    EXPECT_EQ(r.status, 3) << r.err; // b01 names no limits
    const auto all = records(r.out);
    ASSERT_EQ(all.size(), 2U) << r.out;
    // b02 answers with the limits it read from standard input, so its PASS stands only if the
    // station still sent, and compared with, the bytes read at the start.
    EXPECT_EQ(of_board(all, "b02").at(0)["outcome"], "PASS") << r.out;
}

// The parameter is the number of the signal to send.
class StationStopped : public Station, public testing::WithParamInterface<int> {};

TEST_P(StationStopped, StopsTheRunningBoardsRecordsThemAbortedAndStartsNoMore) {
    // Two places for three boards keep b03 waiting while b01 and b02 hang. retries = 3 would show
    // an aborted attempt being tried again, and 120 s keeps the time-out from ending the boards
    // before the signal does.
    board::Spawned st({MERROW_STATION, "run", "--json",
                       station_file({{"b01", "hang"}, {"b02", "hang"}, {"b03", "PASS"}},
                                    "parallel = 2\nretries = 3\ntimeout_s = 120\n")});
    // Both boards must be hanging before the signal goes out; sent earlier, it could find one not
    // yet started, and the two records expected below would not be there.
    ASSERT_TRUE(board::wait_for_path(path("b01.hanging"), 60));
    ASSERT_TRUE(board::wait_for_path(path("b02.hanging"), 60));
    ASSERT_EQ(kill(st.pid(), GetParam()), 0);
    const board::Result r = st.finish();
    EXPECT_EQ(r.status, 3) << r.err;
    const auto all = records(r.out);
    // One record for each running board: none for b03, and no further attempt of an aborted board.
    ASSERT_EQ(all.size(), 2U) << r.out;
    for (const char *id : {"b01", "b02"}) {
        const auto mine = of_board(all, id);
        ASSERT_EQ(mine.size(), 1U) << id;
        EXPECT_EQ(mine[0]["outcome"], "ABORTED");
        EXPECT_EQ(mine[0]["cause"], "aborted");
        const auto stored = history(id);
        ASSERT_EQ(stored.size(), 1U) << id;
        EXPECT_EQ(stored[0]["outcome"], "ABORTED");
        // The grandchild ignores SIGTERM, so its end shows that the stop reached the whole process
        // group, as the time-out does.
        EXPECT_TRUE(gone(grandchild(id))) << id;
    }
    EXPECT_EQ(attempts("b03"), 0) << "a board was started after the stop";
}

// sigabbrev_np gives the name without "SIG", so the cases are named INT, TERM and HUP.
INSTANTIATE_TEST_SUITE_P(Signals, StationStopped, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(Station, BoardsRunAtOnceUpToTheLimitAndNoMore) {
    // b01 and b02 pass only when each sees the other run.
    const board::Result r = run({{"b01", "partner:b02"},
                                 {"b02", "partner:b01"},
                                 {"b03", "PASS"},
                                 {"b04", "PASS"},
                                 {"b05", "PASS"}},
                                "parallel = 2\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *id : {"b01", "b02", "b03", "b04", "b05"}) {
        // Holds how many boards the script saw running, itself included. together stays 0 if the
        // file was not written, so the lower bound also catches a board that left no count.
        std::ifstream in(path(std::string(id) + ".together"));
        int together = 0;
        in >> together;
        EXPECT_GE(together, 1) << id;
        EXPECT_LE(together, 2) << id << " started while two others ran";
    }
}

TEST_F(Station, ABadStationFileIsRefusedWithItsLineBeforeAnyBoardRuns) {
    const std::string file =
        station_file({{"b01", "PASS"}}, "parallel = 4\ntimeout_s = \"soon\"\n");
    const board::Result r = station({"run", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(file + ":3: timeout_s must be a number"), std::string::npos) << r.err;
    // Shows that the file was refused as a whole: a valid board in it was not started either.
    EXPECT_EQ(attempts("b01"), 0);
}

TEST_F(Station, ABadLimitsFileIsRefusedWithItsLineBeforeAnyBoardRuns) {
    std::ofstream(path("limits.toml")) << "[bands]\nrequired = [\"2.4\"]\n[count]\nmin = 1\n";
    const board::Result r =
        station({"run", station_file({{"b01", "PASS"}}, "limits = \"limits.toml\"\n")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(path("limits.toml") + ":4:"), std::string::npos) << r.err;
    EXPECT_EQ(attempts("b01"), 0);
}

// What the station says, word for word: a file that cannot be read has no
// line, and a count of one is singular.
struct Message {
    // A row is a whole run of the program: the station file's boards and keys, the arguments, and
    // then what must and must not be said.
    const char *name;
    std::vector<BoardSpec> boards;
    std::string extra; // more keys of the station file
    // The command line; {file} is the station file, {dir} the test's folder.
    std::vector<std::string> args;
    int status;
    bool on_error;          // standard error, else standard output
    // Compared as a part of a line, so text before or after it is allowed, but a message broken
    // over two lines does not match.
    std::string says;       // on one line, {dir} as above
    // Catches the near miss that `says` cannot, such as "1 errors" or a line number for a file
    // that was never read. Its default lets a row leave it out; empty means nothing is checked.
    std::string never = ""; // nowhere in either stream
};

void PrintTo(const Message &c, std::ostream *os) {
    *os << c.name;
}

// A host beginning with a slash is the folder of PostgreSQL's socket, and this one does not exist,
// so no connection can be made. It is defined before `messages`, which copies it: objects of one
// file that are initialised at run time are initialised in the order of their definitions.
const std::string db_away = "postgresql:///line?host={dir}/no-server";

// The rows whose records wait expect status 0: a database that is away is reported on standard
// error but does not change the boards' verdict. The rows of one and of two exist in pairs because
// the wording differs.
const Message messages[] = {
    {"a_station_file_that_is_not_there",
     {{"b01", "PASS"}},
     "",
     {"run", "{dir}/nosuch.toml"},
     2,
     true,
     "merrow-station: {dir}/nosuch.toml: cannot read: No such file or directory",
     ":1:"},
    {"limits_that_are_not_there",
     {{"b01", "PASS"}},
     "limits = \"nolimits.toml\"\n",
     {"run", "{file}"},
     2,
     true,
     "merrow-station: {dir}/nolimits.toml: cannot read: No such file or directory "
     "(the limits of {file})",
     ":0:"},
    {"one_error",
     {{"b01", "ERROR"}},
     "",
     {"run", "{file}"},
     3,
     false,
     "st-test: 1 of 1 board tested, 0 passed, 0 failed, 1 error, 0 aborted; yield -, first pass -, "
     "0 retests",
     "1 errors"},
    {"two_errors",
     {{"b01", "ERROR"}, {"b02", "ERROR"}},
     "",
     {"run", "{file}"},
     3,
     false,
     "st-test: 2 of 2 boards tested, 0 passed, 0 failed, 2 errors, 0 aborted; yield -, first pass "
     "-, "
     "0 retests"},
    {"one_record_waits",
     {{"b01", "PASS"}},
     "",
     {"run", "--db", db_away, "--spool", "{dir}/spool", "{file}"},
     0,
     true,
     "merrow-station: 1 record waits in {dir}/spool for the database",
     "1 records"},
    {"two_records_wait",
     {{"b01", "PASS"}, {"b02", "PASS"}},
     "",
     {"run", "--db", db_away, "--spool", "{dir}/spool", "{file}"},
     0,
     true,
     "merrow-station: 2 records wait in {dir}/spool for the database"},
    {"the_spools_default_for_each_database",
     {},
     "",
     {"run", "--help"},
     0,
     false,
     "with PostgreSQL the station file's path + .spool"},
};

class StationMessage : public Station, public testing::WithParamInterface<Message> {
  protected:
    // Works on its own copy of the text, so the table stays as it is for other cases. After each
    // replacement the search starts again from the front; it ends because neither path contains
    // the placeholder it replaces. "{dir}/spool" becomes the spool folder inside the test's own
    // folder.
    std::string filled(std::string text, const std::string &file) const {
        for (const auto &[word, value] :
             {std::pair<std::string, std::string>{"{file}", file}, {"{dir}", dir_}})
            for (auto at = text.find(word); at != std::string::npos; at = text.find(word))
                text.replace(at, word.size(), value);
        return text;
    }
};

TEST_P(StationMessage, IsWordForWord) {
    const Message &c = GetParam();
    // A row without boards needs no station file. The path is then only a name, never written,
    // which does for a row that just asks for help.
    const std::string file =
        c.boards.empty() ? path("none.toml")
                         : station_file(c.boards, "parallel = 4\ntimeout_s = 60\n" + c.extra);
    std::vector<std::string> args;
    for (const auto &arg : c.args)
        args.push_back(filled(arg, file));
    const board::Result r = station(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string &stream = c.on_error ? r.err : r.out;
    const std::string says = filled(c.says, file);
    bool found = false;
    std::istringstream lines(stream);
    // Going line by line keeps a match from spanning a line break, which a search of the whole
    // stream could not rule out once a message had one in it.
    for (std::string line; std::getline(lines, line);)
        found = found || line.find(says) != std::string::npos;
    EXPECT_TRUE(found) << "no line with \"" << says << "\" in:\n" << stream;
    if (!c.never.empty()) {
        // Both streams are searched, so the wrong wording is not missed by being printed on the
        // other one.
        EXPECT_EQ(r.out.find(c.never), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find(c.never), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, StationMessage, testing::ValuesIn(messages),
                         [](const auto &info) { return std::string(info.param.name); });

struct Usage {
    const char *name;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const Usage &c, std::ostream *os) {
    *os << c.name;
}

// 2 is the status of a command line that was refused, and asking for help is no error, so it ends
// with 0.
const Usage usages[] = {
    {"no_subcommand", {}, 2},
    {"unknown_subcommand", {"bogus"}, 2},
    {"run_without_file", {"run"}, 2},
    {"parallel_zero", {"run", "x.toml", "--parallel", "0"}, 2},
    {"unknown_option", {"yield", "--bogus"}, 2},
    {"since_not_a_time", {"yield", "--since", "yesterday"}, 2},
    {"help", {"--help"}, 0},
    {"run_help", {"run", "--help"}, 0},
};

// None of these command lines gets as far as running a board, so no folder or station file is made
// and the plain TestWithParam is enough.
class StationUsage : public testing::TestWithParam<Usage> {};

TEST_P(StationUsage, TheCommandLineIsCheckedFirst) {
    std::vector<std::string> argv{MERROW_STATION};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    board::Spawned st(argv);
    const board::Result r = st.finish();
    EXPECT_EQ(r.status, GetParam().status) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Lines, StationUsage, testing::ValuesIn(usages),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Station, WithoutATerminalEachAttemptIsOnePlainLineAndYieldCountsThem) {
    // "flaky" gives an ERROR first and a PASS on its retry. The batch ends with 1 and not 3,
    // because an attempt that was made good does not count; what remains is the FAIL of b02.
    const board::Result r =
        station({"run", station_file({{"b01", "PASS"}, {"b02", "FAIL"}, {"b03", "flaky"}},
                                     "retries = 1\n")});
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 5U) << r.out; // four attempts and the batch
    std::map<std::string, int> per_board;
    // The bound i + 1 leaves out the last line, the batch's summary. The text up to the first
    // space is the board's id, so the map counts the attempts of each board.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        ++per_board[lines[i].substr(0, lines[i].find(' '))];
    // The inner parentheses are needed: without them the macro would take the commas inside the
    // braces as separators between its arguments.
    EXPECT_EQ(per_board, (std::map<std::string, int>{{"b01", 1}, {"b02", 1}, {"b03", 2}}));
    EXPECT_NE(r.out.find("b02  FAIL no-5ghz-ap"), std::string::npos) << r.out;
    // rfind with position 0 can match at the very start only, so a result of 0 means that the line
    // begins with this text.
    EXPECT_EQ(lines.back().rfind("st-test: 3 of 3 boards tested, 2 passed, 1 failed", 0), 0U)
        << lines.back();

    const board::Result y = station({"yield", "--json", "--db", path("line.db")});
    ASSERT_EQ(y.status, 0) << y.err;
    const json figures = json::parse(y.out);
    ASSERT_EQ(figures["stations"].size(), 1U) << y.out;
    EXPECT_EQ(figures["stations"][0]["station"], "st-test");
    // Three DUTs; b03's ERROR is a set-up error beside its PASS.
    const json &total = figures["total"];
    // tested counts devices, three of them, though four attempts were made. first_pass is 2
    // because the ERROR of b03 gave no verdict: its first verdict is the PASS, so it counts beside
    // b01.
    EXPECT_EQ(total["tested"], 3);
    EXPECT_EQ(total["passed"], 2);
    EXPECT_EQ(total["failed"], 1);
    EXPECT_EQ(total["errors"], 1);
    EXPECT_EQ(total["first_pass"], 2);
    const board::Result table = station({"yield", "--db", path("line.db")});
    EXPECT_NE(table.out.find("no-5ghz-ap 1"), std::string::npos) << table.out;
}

// The table of attempt histories, one DUT each (by its serial, whichever
// slot it sat in): the run's summary, yield, history and the report give the
// same figures.
TEST_F(Station, TheRunsSummaryYieldHistoryAndReportCountDutsAlike) {
    // The part after "@" is the serial the board reports, so b04 and b05 are one device in two
    // slots, as are b07 and b08. parallel = 1 keeps those pairs in order, on which the figures
    // depend. retries = 1 doubles each plain ERROR: one from b03 and two each from b06 and b08
    // make the 5 errors.
    const board::Result r =
        station({"run", station_file({{"b01", "PASS@SN-pass"},
                                      {"b02", "FAIL@SN-fail"},
                                      {"b03", "flaky@SN-error-then-pass"},
                                      {"b04", "FAIL@SN-retest"},
                                      {"b05", "PASS@SN-retest"},
                                      {"b06", "ERROR@SN-only-errors"},
                                      {"b07", "FAIL@SN-error-after-fail"},
                                      {"b08", "ERROR@SN-error-after-fail"}},
                                     "parallel = 1\nretries = 1\ntimeout_s = 60\n")});
    EXPECT_EQ(r.status, 3) << r.err;
    // Six DUTs: five with a verdict, three of them passed at last, two at once.
    const std::string summary = r.out.substr(r.out.rfind("st-test: "));
    EXPECT_EQ(summary, "st-test: 8 of 8 boards tested, 3 passed, 2 failed, 5 errors, 0 aborted; "
                       "yield 60.0%, first pass 40.0%, 1 retest\n")
        << r.out;

    const board::Result y = station({"yield", "--json", "--db", path("line.db")});
    ASSERT_EQ(y.status, 0) << y.err;
    // Five of the six devices have a verdict: 3 passed of 5 is 60.0, and 2 passed at their first
    // verdict is 40.0. failed is 3 here against 2 in the summary above: the FAIL of b04 is counted
    // although its device later passed. The same object is compared with the report further down.
    const json want = {{"tested", 6},   {"judged", 5},
                       {"passed", 3},   {"first_pass", 2},
                       {"retests", 1},  {"failed", 3},
                       {"errors", 5},   {"aborted", 0},
                       {"yield", 60.0}, {"first_pass_yield", 40.0}};
    EXPECT_EQ(json::parse(y.out)["total"], want) << y.out;
    const board::Result table = station({"yield", "--db", path("line.db")});
    EXPECT_NE(table.out.find("60.0%"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("40.0%"), std::string::npos) << table.out;

    // A DUT's history by its serial, across its slots, newest first, a page at a time.
    const board::Result h = station(
        {"history", "--json", "--limit", "2", "--db", path("line.db"), "SN-error-after-fail"});
    ASSERT_EQ(h.status, 0) << h.err;
    const auto page = records(h.out);
    ASSERT_EQ(page.size(), 2U) << h.out;
    EXPECT_EQ(page[0]["outcome"], "ERROR");
    EXPECT_EQ(page[0]["board"]["id"], "b08");
    // The plain view is used to get the cursor, as it prints the "--older" option for the next
    // page.
    const board::Result shown =
        station({"history", "--limit", "2", "--db", path("line.db"), "SN-error-after-fail"});
    const auto older = shown.out.find("--older ");
    ASSERT_NE(older, std::string::npos) << shown.out;
    // "--older " is 8 characters long, so the cursor runs from 8 past its start to the end of that
    // line; the length takes off both the start and those 8.
    const std::string cursor = shown.out.substr(older + 8, shown.out.find('\n', older) - older - 8);
    const board::Result rest = station({"history", "--json", "--limit", "2", "--older", cursor,
                                        "--db", path("line.db"), "SN-error-after-fail"});
    const auto last = records(rest.out);
    // One record is left, the oldest; a cursor that repeated or skipped one would give another
    // number here.
    ASSERT_EQ(last.size(), 1U) << rest.out << rest.err;
    EXPECT_EQ(last[0]["outcome"], "FAIL");

    const board::Result report =
        station({"report", "--db", path("line.db"), "--out", path("report.html")});
    ASSERT_EQ(report.status, 0) << report.err;
    std::ifstream in(path("report.html"));
    // The extra parentheses around the first iterator make this an object; without them the line
    // would declare a function.
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    // The position just behind the opening tag. The data runs from there to the next closing tag,
    // and the parse throws, failing the test, if that is not one whole JSON value.
    const auto at = html.find(open) + open.size();
    const json data = json::parse(html.substr(at, html.find("</script>", at) - at));
    EXPECT_EQ(data["summary"]["figures"]["total"], want);
    EXPECT_NE(html.find("data-figure=\"yield\">60.0 %"), std::string::npos);
    ASSERT_EQ(data["duts"].size(), 6U);
    // Each line's serial: what it shares with the line before, then its own.
    std::map<std::string, std::size_t> line_of;
    // Declared outside the loop because each line builds on the serial before it, so the lines
    // have to be read in order from the first.
    std::string serial;
    for (std::size_t at = 0; at < data["duts"].size(); ++at) {
        const json &line = data["duts"][at];
        // Element 0 is the number of characters kept from the previous serial, element 1 the rest.
        // After "SN-error-after-fail", the values 9 and "then-pass" would give "SN-error-" +
        // "then-pass".
        serial = serial.substr(0, line[0].get<std::size_t>()) + line[1].get<std::string>();
        line_of[serial] = at;
    }
    std::map<std::size_t, std::size_t> attempts;
    // The first element of a detail is the index of its device's line in "duts", so this counts
    // the attempts listed for each device.
    for (const json &detail : data["details"])
        ++attempts[detail[0].get<std::size_t>()];
    ASSERT_EQ(line_of.count("SN-error-after-fail"), 1U);
    EXPECT_EQ(attempts[line_of["SN-error-after-fail"]], 3U);
    // count() rather than operator[], which would add an entry of 0.
    EXPECT_EQ(attempts.count(line_of["SN-pass"]), 0U); // its line is enough
}

TEST_F(Station, WhileTheDatabaseIsAwayRecordsWaitInTheSpoolForTheNextRun) {
    const std::string spool = path("spool");
    // A server that is not there: its socket's folder does not exist.
    const board::Result away =
        station({"run", "--json", "--db", "postgresql:///line?host=" + path("no-server"), "--spool",
                 spool, station_file({{"b01", "PASS"}, {"b02", "FAIL"}})});
    // 1 comes from the FAIL of b02.
    EXPECT_EQ(away.status, 1) << away.err; // the boards' verdict, not the database's
    EXPECT_NE(away.err.find("2 records wait in " + spool), std::string::npos) << away.err;
    const auto first = records(away.out);
    ASSERT_EQ(first.size(), 2U);

    // Back (here another database): what waited goes first, each once.
    const board::Result back = station({"run", "--json", "--db", "sqlite:" + path("back.db"),
                                        "--spool", spool, station_file({{"b01", "PASS"}})});
    EXPECT_EQ(back.status, 0) << back.err;
    const board::Result h =
        station({"history", "--json", "--db", "sqlite:" + path("back.db"), "b01"});
    const auto stored = records(h.out);
    // One record from the spool and one from this run. Three would mean that a waiting record was
    // stored twice, and one that it was lost.
    ASSERT_EQ(stored.size(), 2U) << h.out;
    // With the newest first, the last is the oldest: the record made while the database was away,
    // with its run id unchanged.
    EXPECT_EQ(stored.back()["run_id"], of_board(first, "b01")[0]["run_id"]); // newest first
    EXPECT_FALSE(fs::exists(path("line.db"))) << "the station file's database was not used";
    const board::Result h2 =
        station({"history", "--json", "--db", "sqlite:" + path("back.db"), "b02"});
    EXPECT_EQ(records(h2.out).size(), 1U);
    std::size_t waiting = 0;
    // The comparison adds 1 or 0. Only .json files count as waiting records; other files may stay
    // in the folder.
    for (const auto &entry : fs::directory_iterator(spool))
        waiting += entry.path().extension() == ".json";
    EXPECT_EQ(waiting, 0U);
}

// The live view in a real terminal: a tmux pane of the test's own.
TEST_F(Station, OnATerminalEachBoardHasOneLineRedrawnInPlaceWithTheProgressAndYield) {
    const std::string file =
        station_file({{"b01", "PASS"}, {"b02", "FAIL"}, {"b03", "slow"}}, "parallel = 3\n");
    // A socket in the test's folder gives it a tmux server of its own, so kill-server below cannot
    // end anyone's session; /dev/null as the configuration keeps a user's settings out.
    const std::string socket = path("tmux.sock"), status = path("status");
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", socket, "-f", "/dev/null"});
        board::Spawned t(args);
        return t.finish();
    };
    // The words after the script become its $0, $1 and $2, so the paths need no quoting inside it.
    // NO_COLOR is unset because the colours are checked below. The status file appears when the
    // station has ended, and the sleep then keeps the pane open to be captured.
    ASSERT_EQ(tmux({"new-session", "-d", "-x", "120", "-y", "30", "--", "/bin/sh", "-c",
                    "unset NO_COLOR; \"$0\" run \"$1\"; echo $? >\"$2\"; sleep 600", MERROW_STATION,
                    file, status})
                  .status,
              0);
    const bool ended = board::wait_for_path(status, 60);
    // -S - starts at the beginning of the scrollback, so lines left behind by a view that scrolled
    // instead of redrawing are caught as well; -J joins lines that the pane wrapped.
    const std::string plain = tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "0"}).out;
    // -e keeps the escape sequences, which the plain capture leaves out.
    const std::string coloured = tmux({"capture-pane", "-p", "-e", "-t", "0"}).out;
    // Before the first ASSERT that could leave the test, so that the server and its sleeping shell
    // are not left running when the station did not end in time.
    tmux({"kill-server"});
    ASSERT_TRUE(ended) << plain;
    std::ifstream in(status);
    int code = -1;
    in >> code;
    EXPECT_EQ(code, 1);

    // Looks only at the plain capture, so no colour code can stand between the words searched for.
    auto lines_with = [&](const std::string &part) {
        std::vector<std::string> found;
        std::istringstream lines(plain);
        for (std::string line; std::getline(lines, line);)
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        return found;
    };
    // Redrawn in place: however many times it was drawn, each line is on
    // the screen once, with what the board ended with.
    const std::map<std::string, std::string> ends{
        {"b01  ", "PASS"}, {"b02  ", "FAIL no-5ghz-ap"}, {"b03  ", "PASS"}};
    for (const auto &[board, outcome] : ends) {
        const auto found = lines_with(board);
        // Two lines of one board would mean that the view printed a new line instead of going back
        // to the old one.
        ASSERT_EQ(found.size(), 1U) << plain;
        EXPECT_NE(found[0].find(outcome), std::string::npos) << found[0];
    }
    EXPECT_NE(lines_with("b03  ")[0].find("scan"), std::string::npos) << "its last step";
    const auto progress = lines_with("] 3/3");
    ASSERT_EQ(progress.size(), 1U) << plain;
    // A full bar of 20 marks goes with 3/3.
    EXPECT_NE(progress[0].find("[" + std::string(20, '#')), std::string::npos) << progress[0];
    // Two passed out of three with a verdict: 2 / 3 is 66.7%.
    EXPECT_NE(progress[0].find("yield 66.7% (2 passed, 1 failed, 0 errors)"), std::string::npos)
        << progress[0];
    // ESC[32m switches to green and stands directly before the word.
    EXPECT_NE(coloured.find("\x1b[32mPASS"), std::string::npos) << "outcomes in colour";
}

} // namespace
