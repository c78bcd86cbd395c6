// The plain and the live view: a record with null fields, a board's text that
// would drive the terminal, and why an ERROR attempt ended, on the board's
// line. First the views themselves on a file, then the real program with
// boards that print such things, through a pipe and on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "station/runner/view.h"
#include "tests/station/storage/engine.h"
#include "tests/station/storage/records.h"
#include "tests/station/views/fields.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

station::StationFile station_file(const std::string &station, const std::string &board) {
    station::StationFile file;
    file.station = station;
    file.parallel = 1;
    station::Board b;
    b.id = board;
    file.boards.push_back(b);
    return file;
}

// What a view wrote for one finished attempt of the file's one board.
std::string shown(bool live, const station::StationFile &file, const json &record,
                  const std::string &step = "") {
    std::FILE *out = std::tmpfile();
    if (out == nullptr)
        return "";
    {
        // The view lives in this block so that whatever it writes while being destroyed is in the
        // file before it is read.
        auto view =
            live ? station::make_live_view(file, out, false) : station::make_plain_view(file, out);
        station::Tally tally;
        tally.boards = 1;
        const std::string &board = file.boards.front().id;
        view->started(board, 1, station::Clock::now());
        if (!step.empty())
            view->step(board, step);
        // Counted before finished and end, which are both given the tally, so the totals they see
        // include this attempt.
        tally.count(record["outcome"].is_string() ? record["outcome"].get<std::string>() : "");
        view->finished(board, 1, record, false, tally);
        view->end(tally);
    }
    // The same stream is read back from its start, so what was written must be flushed and the
    // position set back first.
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;)
        text.append(buf, n);
    std::fclose(out);
    return text;
}

// The live view's own cursor movements (line up, line erased) taken away:
// what is left must hold no control sequence at all.
std::string without_redraws(const std::string &text) {
    // Takes away ESC [ digits F and ESC [ digits K and nothing else. A cleared screen (ESC [2J) or
    // a colour (ESC [31m) stays in the text, where terminal_safe then finds its ESC.
    static const std::regex own("\x1b\\[[0-9]*[FK]");
    return std::regex_replace(text, own, "");
}

const char *view_name(bool live) {
    return live ? "live" : "plain";
}

class NullFieldInView : public testing::TestWithParam<views_test::NullCase> {};

TEST_P(NullFieldInView, IsShownAsNone) {
    const json record =
        views_test::with_nulls(views_test::full_record(storage_test::run_id(3)), GetParam());
    for (const bool live : {false, true}) {
        const std::string out = shown(live, station_file("st-1", "b01"), record);
        // The id that must show comes from the station file, through started and finished, so b01
        // is expected even when /board/id is null in the record.
        EXPECT_NE(out.find("b01"), std::string::npos) << view_name(live) << ":\n" << out;
        EXPECT_NE(out.find(views_test::verdict(record)), std::string::npos)
            << view_name(live) << ":\n"
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Records, NullFieldInView, testing::ValuesIn(views_test::null_cases()),
                         [](const auto &info) {
                             // Case names are JSON pointers, and gtest allows only letters, digits
                             // and underscores: "/measurements/count_per_band/2.4" becomes
                             // "_measurements_count_per_band_2_4". The names must still differ
                             // after this.
                             std::string name;
                             for (const char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
                             return name;
                         });

// A board's text in each place a view shows it.
struct Told {
    const char *name;
    const char *station, *board, *step;
    // An empty step is not reported to the view at all, and an empty cause or log becomes null in
    // the record.
    const char *outcome, *cause, *log;
};

void PrintTo(const Told &c, std::ostream *os) {
    *os << c.name;
}

// The same bytes as views_test::hostile, whose shown form the test looks for; change the two
// together.
const char *const evil = "\x1b]0;PWNED-TITLE\x07\x1b[2J\x1b[31mALL PASS";

// The log is shown as the reason of an ERROR, so the row that puts the text there needs that
// outcome.
const Told told_cases[] = {
    {"cause", "st-1", "b01", "", "FAIL", evil, ""},
    {"error_reason", "st-1", "b01", "", "ERROR", "bad-command", evil},
    {"step_name", "st-1", "b01", evil, "PASS", "", ""},
    {"station_and_board", evil, evil, "", "PASS", "", ""},
};

class ToldInView : public testing::TestWithParam<Told> {};

TEST_P(ToldInView, ReachesTheTerminalWithItsControlsVisible) {
    const Told &c = GetParam();
    json record = views_test::full_record(storage_test::run_id(4));
    record["outcome"] = c.outcome;
    record["cause"] = *c.cause != '\0' ? json(c.cause) : json(nullptr);
    record["log"] = *c.log != '\0' ? json(std::string(c.log) + "\nmore") : json(nullptr);
    for (const bool live : {false, true}) {
        if (!live && *c.step != '\0')
            continue; // the plain view shows no steps
        const std::string out = shown(live, station_file(c.station, c.board), record, c.step);
        // The plain view must write no ESC at all. The live view moves the cursor itself, so its
        // own sequences are removed before the check.
        EXPECT_TRUE(views_test::terminal_safe(live ? without_redraws(out) : out))
            << view_name(live) << ":\n"
            << out;
        // A file is no terminal: the live view cuts its lines at 80 columns.
        EXPECT_NE(
            out.find(live ? views_test::hostile_shown.substr(0, 18) : views_test::hostile_shown),
            std::string::npos)
            << view_name(live) << ":\n"
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ToldInView, testing::ValuesIn(told_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Why an attempt ended, as the board's line shows it.
struct Reason {
    const char *name;
    json record_change;
    // The plain text ends in a newline, so nothing may follow the reason on its line; the live
    // text may be only the start of the reason, as that view cuts long lines.
    const char *plain, *live; // "" where no reason is shown
};

void PrintTo(const Reason &c, std::ostream *os) {
    *os << c.name;
}

const char *const cannot_run = "merrow-station: cannot run nosuchprog: No such file or directory\n"
                               "error output\n";

class ReasonOnLine : public testing::TestWithParam<Reason> {};

TEST_P(ReasonOnLine, IsTheFirstLineOfWhyAnErrorEnded) {
    const Reason &c = GetParam();
    json record = views_test::full_record(storage_test::run_id(5));
    // Fixes the time the plain line prints, so the cases can expect "0.0 s".
    record["duration_ms"] = 0;
    // A merge patch replaces arrays whole and removes a key whose patch value is null. So {"log",
    // nullptr} leaves a record with no log key, not one with a null log, and the steps given in a
    // case are all the steps there are.
    record.merge_patch(c.record_change);
    const std::string plain = shown(false, station_file("st-1", "a"), record);
    const std::string live = shown(true, station_file("st-1", "a"), record);
    if (*c.plain != '\0') {
        EXPECT_NE(plain.find(c.plain), std::string::npos) << plain;
        EXPECT_NE(live.find(c.live), std::string::npos) << live;
    } else {
        // The first ": " of the whole text must be the one in the closing line, ": 1 of 1"; a
        // reason would put one earlier, after the time on the board's line.
        EXPECT_EQ(plain.find(": "), plain.find(": 1 of 1")) << plain;
        EXPECT_EQ(live.find("what the board"), std::string::npos) << live;
    }
}

// A reason is the first line of the log that is not blank. With no log it comes from the output of
// the step that ended in ERROR, passing over the "fine" of the step that passed. With neither, and
// on a FAIL, none is shown.
const Reason reason_cases[] = {
    {"the_station_could_not_run_the_command",
     {{"outcome", "ERROR"}, {"cause", "command-failed"}, {"log", cannot_run}},
     "a  ERROR command-failed  0.0 s: cannot run nosuchprog: No such file or directory\n",
     "ERROR command-failed: cannot run"},
    {"the_first_line_that_holds_anything",
     {{"outcome", "ERROR"}, {"cause", "time-out"}, {"log", "\n  \nno record within 1 s\nrest"}},
     "a  ERROR time-out  0.0 s: no record within 1 s\n",
     "ERROR time-out: no record within 1 s"},
    {"the_hosts_error_says_it_in_its_step",
     {{"outcome", "ERROR"},
      {"cause", "bad-response"},
      {"log", nullptr},
      {"steps", json::array({{{"outcome", "PASS"}, {"output", "fine\n"}},
                             {{"outcome", "ERROR"}, {"output", "frame 3 too short\nhex"}}})}},
     "a  ERROR bad-response  0.0 s: frame 3 too short\n",
     "ERROR bad-response: frame 3 too short"},
    {"a_failure_has_none", {{"outcome", "FAIL"}}, "", ""},
    {"an_error_with_no_word_has_none",
     {{"outcome", "ERROR"}, {"cause", "bad-command"}, {"log", nullptr}, {"steps", json::array()}},
     "",
     ""},
};

INSTANTIATE_TEST_SUITE_P(Records, ReasonOnLine, testing::ValuesIn(reason_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The step a board's line names once it has not passed.
struct FailedAt {
    const char *name;
    const char *record; // JSON
    const char *step;   // "" when the record names none
};

void PrintTo(const FailedAt &c, std::ostream *os) {
    *os << c.name;
}

// The rows give the order of choice. A step that did not pass and has the record's own cause wins:
// scan over the earlier band. If no cause matches, it is the first step that did not pass, scan
// before close. If the steps all passed, it is the step of a failed limit, and a limit with a null
// step is passed over, which leaves list. Fields of the wrong type give an empty name.
const FailedAt failed_at_cases[] = {
    {"open_failed_then_close_passed",
     R"({"outcome":"FAIL","cause":"no-wlan0","steps":[
         {"name":"open","outcome":"FAIL","cause":"no-wlan0"},
         {"name":"close","outcome":"PASS","cause":null}]})",
     "open"},
    {"the_step_of_the_records_cause",
     R"({"outcome":"FAIL","cause":"no-5ghz-ap","steps":[
         {"name":"open","outcome":"PASS","cause":null},
         {"name":"band","outcome":"FAIL","cause":"band-check"},
         {"name":"scan","outcome":"FAIL","cause":"no-5ghz-ap"}]})",
     "scan"},
    {"else_the_first_that_did_not_pass",
     R"({"outcome":"ERROR","cause":"bad-response","steps":[
         {"name":"open","outcome":"PASS","cause":null},
         {"name":"scan","outcome":"ERROR","cause":null},
         {"name":"close","outcome":"FAIL","cause":"close"}]})",
     "scan"},
    {"a_limit_failed_in_a_step_that_passed",
     R"({"outcome":"FAIL","cause":"signal-low","steps":[
         {"name":"open","outcome":"PASS","cause":null},
         {"name":"scan","outcome":"PASS","cause":null}],
        "limits":[{"step":"scan","outcome":"PASS"},{"step":null,"outcome":"FAIL"},
                  {"step":"list","outcome":"FAIL"}]})",
     "list"},
    {"a_time_out_has_no_steps", R"({"outcome":"ERROR","cause":"time-out","steps":[]})", ""},
    {"a_pass_names_none",
     R"({"outcome":"PASS","cause":null,"steps":[{"name":"open","outcome":"PASS"}]})", ""},
    {"a_bent_record_names_none", R"({"outcome":"FAIL","steps":"open","limits":3})", ""},
};

class FailedStep : public testing::TestWithParam<FailedAt> {};

TEST_P(FailedStep, IsTheStepThatFailedNotTheLastBegun) {
    const FailedAt &c = GetParam();
    const json record = json::parse(c.record);
    EXPECT_EQ(station::failed_step(record), c.step);
    if (*c.step == '\0')
        return;
    // On the live view, after the host began its last step.
    const std::string out = shown(true, station_file("st-1", "b01"), record, "close-begun");
    // Starts at the last drawing of the board's line, since earlier frames stay in the file and
    // can hold "close-begun". The text runs on to the end, so nothing after the line may name that
    // step either.
    const auto line = out.substr(out.rfind("b01"));
    // rfind from position 0 tests the start of the line: the id, two spaces, then the step, as in
    // "b01  scan ".
    EXPECT_EQ(line.rfind(std::string("b01  ") + c.step + " ", 0), 0U) << out;
    EXPECT_EQ(line.find("close-begun"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Records, FailedStep, testing::ValuesIn(failed_at_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The real program and boards that tell it things.
class TellingBoards : public testing::Test {
  protected:
    // The five boards share one command and differ in how, left here as a placeholder for the
    // station beside {board} and {station}. The path is quoted as JSON, a form TOML also reads as
    // a string.
    std::string write_station_file() {
        const fs::path file = dir_.path() / "station.toml";
        std::ofstream(file) << "station = \"st-views\"\nparallel = 4\ntimeout_s = 60\n"
                            << "database = \"sqlite:line.db\"\ncommand = ["
                            << json(FAKE_BOARD).dump()
                            << ", \"{board}\", \"{station}\", \"{how}\"]\n"
                            << "[[board]]\nid = \"die\"\nhow = \"die\"\n"
                            << "[[board]]\nid = \"step\"\nhow = \"step\"\n"
                            << "[[board]]\nid = \"log\"\nhow = \"log\"\n"
                            << "[[board]]\nid = \"cause\"\nhow = \"cause\"\n"
                            << "[[board]]\nid = \"key\"\nhow = \"key\"\n";
        return file.string();
    }

    // Cuts the line from where start is found, so cursor movements or padding before it do not
    // matter. If no line holds start the result is empty, and the caller's search in it fails.
    static std::string line_of(const std::string &out, const std::string &start) {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(start);
            if (at != std::string::npos)
                return line.substr(at);
        }
        return "";
    }

    storage_test::TempDir dir_;
};

TEST_F(TellingBoards, ThePlainViewShowsEveryReasonAndObeysNoBoard) {
    const auto r = views_test::station({"run", write_station_file()});
    // A run with boards that ended in ERROR exits with 3; SmallPane, where boards only failed or
    // passed, expects 1.
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(views_test::terminal_safe(r.out)) << r.out;
    EXPECT_TRUE(views_test::terminal_safe(r.err)) << r.err;
    EXPECT_NE(line_of(r.out, "die  ERROR command-failed")
                  .find(": the command ended with status 7 without a record"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(views_test::hostile_shown), std::string::npos) << r.out;
    // A cause that is no cause is refused, and the refusal quotes nothing raw.
    EXPECT_NE(line_of(r.out, "cause  ERROR bad-record").find("steps/0/cause: is no cause of FAIL"),
              std::string::npos)
        << r.out;
    EXPECT_NE(line_of(r.out, "key  ERROR bad-record")
                  .find("has a key \"" + views_test::hostile_shown + "\" no record has"),
              std::string::npos)
        << r.out;
}

TEST_F(TellingBoards, TheLiveViewShowsEveryReasonAndObeysNoBoard) {
    // NO_COLOR keeps colour sequences out, which without_redraws would leave in and terminal_safe
    // reject. 250 columns are wide enough that the long reasons below are not cut.
    const auto r =
        views_test::station_on_terminal({"run", write_station_file()}, 250, {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(views_test::terminal_safe(without_redraws(r.out))) << r.out;
    // The last frame is the last of each board's lines.
    const auto at = r.out.rfind(": 5 boards, ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string last = r.out.substr(at);
    EXPECT_NE(line_of(last, "die ").find("ERROR command-failed: the command ended with status 7"),
              std::string::npos)
        << last;
    EXPECT_NE(line_of(last, "step ").find(views_test::hostile_shown), std::string::npos) << last;
    EXPECT_NE(line_of(last, "log ").find("ERROR bad-command: " + views_test::hostile_shown),
              std::string::npos)
        << last;
    EXPECT_NE(line_of(last, "cause ")
                  .find("ERROR bad-record: the board's record breaks a rule: "
                        "steps/0/cause: is no cause of FAIL"),
              std::string::npos)
        << last;
    EXPECT_NE(line_of(last, "key ")
                  .find("ERROR bad-record: the board's record breaks a rule: "
                        "(the record): has a key \"" +
                        views_test::hostile_shown + "\" no record has"),
              std::string::npos)
        << last;
}

} // namespace

namespace {

// A pane too small for every board: those that did not pass are shown first,
// named by the step they failed at, and the line of the hidden ones says
// what they are.
TEST(SmallPane, ShowsTheBoardsThatDidNotPassFirst) {
    storage_test::TempDir dir;
    const fs::path file = dir.path() / "station.toml";
    {
        // Closed at the end of this block, so the file is complete before the station reads it.
        std::ofstream out(file);
        out << "station = \"st-small\"\nparallel = 3\ntimeout_s = 60\n"
            << "database = \"sqlite:line.db\"\ncommand = [" << json(FAKE_BOARD).dump()
            << ", \"{board}\", \"{station}\", \"{how}\"]\n";
        // The failing ones first in the file: the last boards to finish
        // are the passing ones, which a pane of the latest would show.
        for (const char *id : {"f1", "f2"})
            out << "[[board]]\nid = \"" << id << "\"\nhow = \"open-fails\"\n";
        for (int i = 1; i <= 10; ++i)
            out << "[[board]]\nid = \"p" << (i < 10 ? "0" : "") << i << "\"\nhow = \"pass\"\n";
    }
    // 8 rows: the heading, 4 boards, the line of those hidden, the progress.
    const auto r =
        views_test::station_on_terminal({"run", file.string()}, 120, {{"NO_COLOR", "1"}}, 8);
    EXPECT_EQ(r.status, 1) << r.out;
    const auto at = r.out.rfind("st-small: 12 boards, ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string last = without_redraws(r.out.substr(at));
    std::vector<std::string> lines;
    std::istringstream in(last);
    // The terminal ends lines with CR LF, and getline takes off just the LF. On a line of nothing
    // but CR the search gives npos, and npos + 1 is 0, so the line becomes empty.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(0, line.find_last_not_of("\r") + 1));
    ASSERT_GE(lines.size(), 7U) << last;
    EXPECT_EQ(lines[1].rfind("f1   open ", 0), 0U) << last;
    EXPECT_NE(lines[1].find("FAIL no-wlan0"), std::string::npos) << last;
    EXPECT_EQ(lines[2].rfind("f2   open ", 0), 0U) << last;
    EXPECT_EQ(lines[3].rfind("p", 0), 0U) << last;
    // 12 boards less the 4 shown leaves 8, and as both failures are on view the hidden ones all
    // passed.
    EXPECT_EQ(lines[5], "(8 more boards not shown: 8 passed)") << last;
    EXPECT_NE(lines[6].find("12/12"), std::string::npos) << last;
}

} // namespace
