// The real console on the board with its standard streams on pipes (and a
// file): the keys with the real library, what each ran as the library's
// reports and the daemon stand-in's command log show it, the exit statuses,
// the end of input, and libraries that cannot serve.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console_build.h"
#include "tests/console/console_session.h"
#include "tests/module/reports.h"
#include "tests/support/board.h"
#include "tests/support/spawn.h"

namespace {

using namespace console_test;
using Reports = std::vector<std::string>;

// Status after the input ended without "q".
constexpr int kInputEnded = 1;

// What the console writes, in order: its own texts and the operations the
// real library ran on this board.
// LineEnd: the newline that ends a prompt the input ended at.
enum class Step { Menu, Press, Prompt, LineEnd, Invalid, Open, Close, AlreadyClosed };

// The library's reports of a step (none for the console's own texts).
Reports library_reports(Step step, int pid) {
    switch (step) {
    case Step::Open:
        return module_test::fresh_open_reports(pid);
    case Step::Close:
        return module_test::close_reports();
    case Step::AlreadyClosed:
        return {"wifi already closed\n"};
    default:
        return {};
    }
}

std::string text_of(Step step, int pid) {
    switch (step) {
    case Step::Menu:
        return kMenu;
    case Step::Press:
        return kPress;
    case Step::Prompt:
        return kPrompt;
    case Step::LineEnd:
        return "\n";
    case Step::Invalid:
        return kInvalid;
    default: {
        std::string text;
        for (const std::string &report : library_reports(step, pid)) {
            text += report;
        }
        return text;
    }
    }
}

struct KeyCase {
    std::string name;
    std::string input;
    std::vector<Step> steps;           // after the menu and "press Enter to continue."
    std::vector<std::string> commands; // the daemon received
    int status;
};
[[maybe_unused]] void PrintTo(const KeyCase &c, std::ostream *os) {
    *os << c.name;
}

using S = Step;
const std::vector<std::string> kAttached = {"ATTACH"};

const KeyCase kKeyCases[] = {
    {"OneTwoRunsOpenOnlyAndQuitTakesTheRadioDown",
     "\n12\nq\n",
     {S::Prompt, S::Open, S::Prompt, S::Close},
     kAttached,
     0},
    {"EnterAloneIsInvalidAndTheNextLineIsDiscarded",
     "\n\n1\nq\n",
     {S::Prompt, S::Invalid, S::Prompt, S::AlreadyClosed},
     {},
     0},
    // The way out the manual gives: one more Enter, then the key.
    {"AnotherEnterAfterAnEmptyLineBringsThePromptBack",
     "\n\n\nh\nq\n",
     {S::Prompt, S::Invalid, S::Prompt, S::Menu, S::Prompt, S::AlreadyClosed},
     {},
     0},
    {"LeadingBlankIsInvalid",
     "\n 1\nq\n",
     {S::Prompt, S::Invalid, S::Prompt, S::AlreadyClosed},
     {},
     0},
    {"ZeroIsInvalid", "\n0\nq\n", {S::Prompt, S::Invalid, S::Prompt, S::AlreadyClosed}, {}, 0},
    {"LetterIsInvalid", "\na\nq\n", {S::Prompt, S::Invalid, S::Prompt, S::AlreadyClosed}, {}, 0},
    {"BytesBesideTheDigitsAreInvalid",
     "\n/\n:\nq\n",
     {S::Prompt, S::Invalid, S::Prompt, S::Invalid, S::Prompt, S::AlreadyClosed},
     {},
     0},
    // 0xB1 is "1" with the top bit set; 0xFF must not pass for the end of input.
    {"BytesAboveSevenBitsAreInvalid",
     "\n\xb1\n\xff\nq\n",
     {S::Prompt, S::Invalid, S::Prompt, S::Invalid, S::Prompt, S::AlreadyClosed},
     {},
     0},
    {"LowerHPrintsTheMenu", "\nh\nq\n", {S::Prompt, S::Menu, S::Prompt, S::AlreadyClosed}, {}, 0},
    {"UpperHPrintsTheMenu", "\nH\nq\n", {S::Prompt, S::Menu, S::Prompt, S::AlreadyClosed}, {}, 0},
    {"LowerQClosesAndEndsWithoutReadingOn", "\nq\n1\n", {S::Prompt, S::AlreadyClosed}, {}, 0},
    {"UpperQClosesAndEndsWithoutReadingOn", "\nQ\n1\n", {S::Prompt, S::AlreadyClosed}, {}, 0},
    {"TextBeforeTheFirstEnterIsDiscarded", "1q\nq\n", {S::Prompt, S::AlreadyClosed}, {}, 0},
    {"EndOfInputTakesAnOpenRadioDown",
     "\n1",
     {S::Prompt, S::Open, S::Close},
     kAttached,
     kInputEnded},
    {"EndOfInputAtThePrompt", "\n", {S::Prompt, S::LineEnd, S::AlreadyClosed}, {}, kInputEnded},
    {"EndOfInputAtThePromptAfterAKey",
     "\nh\n",
     {S::Prompt, S::Menu, S::Prompt, S::LineEnd, S::AlreadyClosed},
     {},
     kInputEnded},
    {"EndOfInputBeforeTheFirstEnter", "", {S::LineEnd, S::AlreadyClosed}, {}, kInputEnded},
    {"EndOfInputInTextBeforeTheFirstEnter", "12", {S::LineEnd, S::AlreadyClosed}, {}, kInputEnded},
    {"EndOfInputInADiscardedLine",
     "\n\nabc",
     {S::Prompt, S::Invalid, S::AlreadyClosed},
     {},
     kInputEnded},
};

class ConsoleKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(ConsoleKeys, RunTheOperationsOfTheKeyTable) {
    const KeyCase &c = GetParam();
    const Session r = run(console_argv(), c.input);
    EXPECT_EQ(r.result.status, c.status);
    EXPECT_EQ(r.result.err, "");

    std::string expected = kMenu + kPress;
    Reports reports;
    for (Step step : c.steps) {
        expected += text_of(step, r.pid);
        for (const std::string &report : library_reports(step, r.pid)) {
            reports.push_back(report);
        }
    }
    EXPECT_EQ(r.result.out, expected);
    EXPECT_EQ(board::library_syslog(), reports);
    // The console itself writes nothing to the system log.
    EXPECT_EQ(board::syslog_messages().size(), reports.size());
    EXPECT_EQ(board::daemon_commands(), c.commands);
    EXPECT_FALSE(board::wlan0_is_up());
}

INSTANTIATE_TEST_SUITE_P(Keys, ConsoleKeys, testing::ValuesIn(kKeyCases),
                         [](const testing::TestParamInfo<KeyCase> &info) {
                             return info.param.name;
                         });

// The texts written without a newline are there before the console waits,
// whether its output goes to a pipe or to a file.
TEST(ConsoleOutput, TextsBeforeEachWaitAreWrittenOutToAPipe) {
    board::Spawned console(console_argv());
    ASSERT_TRUE(console.wait_for(kMenu + kPress, 60)) << "nothing before the first wait";
    console.write_input("\n");
    ASSERT_TRUE(console.wait_for(kMenu + kPress + kPrompt, 60)) << "no prompt before the wait";
    console.write_input("h\n");
    EXPECT_TRUE(console.wait_for(kMenu + kPress + kPrompt + kMenu + kPrompt, 60));
    console.write_input("q\n");
    const board::Result r = console.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kMenu + kPress + kPrompt + kMenu + kPrompt + "wifi already closed\n");
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_holds(const std::string &path, const std::string &text, double seconds) {
    for (int waited_ms = 0; read_file(path).find(text) == std::string::npos; waited_ms += 20) {
        if (waited_ms > seconds * 1000) {
            return false;
        }
        usleep(20000);
    }
    return true;
}

TEST(ConsoleOutput, TextsBeforeEachWaitAreWrittenOutToAFile) {
    const std::string out = "/tmp/console-output";
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >" + out, "sh"};
    for (const std::string &arg : console_argv()) {
        argv.push_back(arg);
    }
    board::Spawned console(argv);
    ASSERT_TRUE(file_holds(out, kMenu + kPress, 60)) << read_file(out);
    console.write_input("\n");
    ASSERT_TRUE(file_holds(out, kMenu + kPress + kPrompt, 60)) << read_file(out);
    console.write_input("Q\n");
    EXPECT_EQ(console.finish().status, 0);
    EXPECT_EQ(read_file(out), kMenu + kPress + kPrompt + "wifi already closed\n");
}

// The console reads no further than the key it ends on: the rest is left in
// the input for the next program.
TEST(ConsoleInput, WhatFollowsQIsLeftForTheNextReader) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\"; echo \"status $?\"; cat", "sh"};
    for (const std::string &arg : console_argv()) {
        argv.push_back(arg);
    }
    const Session s = run(argv, "\nq\n1\nleft over\n");
    EXPECT_EQ(s.result.out,
              kMenu + kPress + kPrompt + "wifi already closed\nstatus 0\n\n1\nleft over\n");
    EXPECT_EQ(s.result.status, 0);
}

// Libraries that cannot serve: the console ends at once with status 255 and
// one line, before the menu and whatever the input holds.
TEST(ConsoleLibrary, WithoutAUsableLibraryOneLineAndStatus255) {
    const std::string not_elf = "/tmp/not-a-library.so";
    { std::ofstream(not_elf) << "not a shared object\n"; }
    static const struct {
        const char *name;
        std::string library;
        std::string out;
    } cases[] = {
        {"no library", "", "dlopen error\n"},
        {"not a shared object", not_elf, "dlopen error\n"},
        {"no console entry", console_build::library_without_entry,
         "dlsym error: /usr/lib/quillon/libmerrow.so has no test_wifi_cli\n"},
    };
    for (const auto &c : cases) {
        const Session r = run(nested_console_argv(c.library), "\n1\nq\n");
        EXPECT_EQ(r.result.status, 255) << c.name;
        EXPECT_EQ(r.result.out, c.out) << c.name;
        EXPECT_EQ(r.result.err, "") << c.name;
    }
}

// Each digit reaches the entry as its value, "q" as 4; the library has a
// function that cannot be bound, so it loads only with lazy binding.
TEST(ConsoleLibrary, LoadsLazilyAndPassesEachDigitsValue) {
    // The premise: binding everything at once fails on this library.
    void *now = dlopen(console_build::recording_library.c_str(), RTLD_NOW);
    EXPECT_EQ(now, nullptr) << "the recording library binds at once; the test shows nothing";

    std::string input = "\n";
    std::string expected = kMenu + kPress + kPrompt;
    for (int digit = 1; digit <= 9; ++digit) {
        input += std::to_string(digit) + "\n";
        expected += "test_wifi_cli(" + std::to_string(digit) + ")\n" + kPrompt;
    }
    input += "q\n";
    expected += "test_wifi_cli(4)\n";
    const Session r = run(nested_console_argv(console_build::recording_library), input);
    EXPECT_EQ(r.result.status, 0);
    EXPECT_EQ(r.result.out, expected);
    EXPECT_EQ(r.result.err, "");
}

// Arguments are ignored: the library is always the board's, whatever a first
// argument names.
TEST(ConsoleLibrary, IgnoresItsArguments) {
    const std::string not_elf = "/tmp/not-a-library.so";
    { std::ofstream(not_elf) << "not a shared object\n"; }
    static const std::vector<std::vector<std::string>> cases = {
        {not_elf},
        {"--lib", not_elf},
        {"-h"},
        {"q", "1"},
    };
    const std::string expected =
        kMenu + kPress + kPrompt + "test_wifi_cli(2)\n" + kPrompt + "test_wifi_cli(4)\n";
    for (const auto &arguments : cases) {
        std::vector<std::string> argv = nested_console_argv(console_build::recording_library);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const Session r = run(argv, "\n2\nq\n");
        EXPECT_EQ(r.result.status, 0) << arguments.front();
        EXPECT_EQ(r.result.out, expected) << arguments.front();
        EXPECT_EQ(r.result.err, "") << arguments.front();
    }
}

} // namespace
