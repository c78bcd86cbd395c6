// The real console in a real terminal: a tmux pane on the board, keys sent as
// an operator types them, the screen read back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/console/console_session.h"
#include "tests/support/board.h"
#include "tests/support/spawn.h"

namespace {

using namespace console_test;

// A tmux server of the test's own with one pane running `command`. The pane
// stays after the command has ended, so its screen can be read; the command's
// exit status goes to a file (tmux does not always reap a pane's process in
// time to tell it).
class Terminal {
  public:
    explicit Terminal(const std::vector<std::string> &command) {
        std::ofstream(kConfig) << "set -g remain-on-exit on\n"
                                  "set -g history-limit 100000\n";
        unlink(kStatus);
        std::vector<std::string> args = {
            "new-session", "-d",      "-x", "150",
            "-y",          "40",      "-s", "console",
            "--",          "/bin/sh", "-c", std::string("\"$@\"; echo $? >") + kStatus,
            "sh"};
        args.insert(args.end(), command.begin(), command.end());
        started_ = tmux(args).status == 0;
    }
    ~Terminal() { tmux({"kill-server"}); }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool started() const { return started_; }

    // Everything the pane has shown, scrolled-off lines included; wrapped
    // lines joined, blanks at line ends dropped.
    std::string screen() {
        return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "console"}).out;
    }

    // Keys as tmux names them ("1", "Enter").
    void keys(const std::vector<std::string> &names) {
        std::vector<std::string> args = {"send-keys", "-t", "console"};
        args.insert(args.end(), names.begin(), names.end());
        EXPECT_EQ(tmux(args).status, 0);
    }

    // True once `done(screen)` holds, within `seconds`.
    template <typename Pred> bool wait_until(Pred done, double seconds) {
        for (double waited = 0; !done(screen()); waited += 0.05) {
            if (waited > seconds) {
                return false;
            }
            usleep(50000);
        }
        return true;
    }

    // "" while the command runs, its exit status once it has ended.
    std::string ended_status() {
        std::ifstream in(kStatus);
        std::string line;
        return std::getline(in, line) && !in.eof() ? line : "";
    }

  private:
    static constexpr const char *kSocket = "/tmp/console-terminal.sock";
    static constexpr const char *kConfig = "/tmp/console-terminal.conf";
    static constexpr const char *kStatus = "/tmp/console-terminal.status";

    static board::Result tmux(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"tmux", "-S", kSocket, "-f", kConfig};
        argv.insert(argv.end(), args.begin(), args.end());
        board::Spawned run(argv);
        board::Result r = run.finish();
        EXPECT_EQ(r.err, "") << "tmux " << args[0];
        return r;
    }

    bool started_ = false;
};

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// The prompt as the screen keeps it: its trailing blank is not kept.
const std::string kShownPrompt = "Please input command:";

// The screen with every run of blanks as one blank: tabs become blanks on a
// terminal.
std::string squeezed(const std::string &screen) {
    std::string out;
    for (char c : screen) {
        if (c == ' ' && !out.empty() && out.back() == ' ') {
            continue;
        }
        out += c;
    }
    return out;
}

bool shows_prompts(Terminal &terminal, size_t prompts, double seconds) {
    return terminal.wait_until(
        [&](const std::string &s) { return count_of(s, kShownPrompt) == prompts; }, seconds);
}

bool ends(Terminal &terminal, double seconds) {
    return terminal.wait_until(
        [&](const std::string &) { return !terminal.ended_status().empty(); }, seconds);
}

// "press Enter to continue." is on the screen before any key is sent; then
// Enter brings the first prompt.
void to_first_prompt(Terminal &terminal) {
    ASSERT_TRUE(terminal.started());
    ASSERT_TRUE(terminal.wait_until(
        [](const std::string &s) { return s.find(kPress) != std::string::npos; }, 60))
        << terminal.screen();
    ASSERT_EQ(terminal.ended_status(), "");
    ASSERT_EQ(count_of(terminal.screen(), kShownPrompt), 0U);
    terminal.keys({"Enter"});
    ASSERT_TRUE(shows_prompts(terminal, 1, 60)) << terminal.screen();
}

TEST(ConsoleTerminal, PressEnterAndThePromptAreOnTheScreenBeforeAnyKey) {
    Terminal terminal(console_argv());
    ASSERT_NO_FATAL_FAILURE(to_first_prompt(terminal));
    terminal.keys({"q", "Enter"});
    ASSERT_TRUE(ends(terminal, 60)) << terminal.screen();
    EXPECT_EQ(terminal.ended_status(), "0");
}

// Ctrl-D on an empty line ends the terminal's input: the console takes the
// radio down as "q" does and ends with its own status.
TEST(ConsoleTerminal, CtrlDEndsTheInput) {
    Terminal terminal(console_argv());
    ASSERT_NO_FATAL_FAILURE(to_first_prompt(terminal));
    terminal.keys({"C-d"});
    ASSERT_TRUE(ends(terminal, 60)) << terminal.screen();
    EXPECT_EQ(terminal.ended_status(), "1");
    const std::string screen = terminal.screen();
    // The prompt's line is ended before the close reports (whether the pane
    // keeps the prompt's trailing blank or not).
    EXPECT_TRUE(std::regex_search(screen, std::regex(kShownPrompt + " ?\nwifi already closed\n")))
        << screen;
}

// Keys 1, 2, 5, 8, 9 and q on the dual-band board, each sent once the prompt
// is back: the listings and a passing band check are on the screen.
TEST(ConsoleTerminal, WholeSessionShowsTheListingsAndAPassingBandCheck) {
    board::use_scenario("dual_band");
    Terminal terminal(console_argv());
    ASSERT_NO_FATAL_FAILURE(to_first_prompt(terminal));
    size_t prompts = 1;
    for (const char *key : {"1", "2", "5", "8", "9"}) {
        terminal.keys({key, "Enter"});
        ++prompts;
        ASSERT_TRUE(shows_prompts(terminal, prompts, 120)) << "after key " << key << ":\n"
                                                           << terminal.screen();
    }
    terminal.keys({"q", "Enter"});
    ASSERT_TRUE(ends(terminal, 120)) << terminal.screen();
    EXPECT_EQ(terminal.ended_status(), "0");

    const std::string screen = squeezed(terminal.screen());
    // In this order on the screen.
    const std::vector<std::string> expected = {
        "wifi_eut: load drv(ifconfig wlan0 up) success, ret = 0",
        "wifinum = 4",
        "show wifi ap info, type 5:\n"
        "bench-24 02:00:00:00:01:00 -20\n"
        "bench-5g 02:00:00:00:02:00 -27\n"
        "lab-2g 02:00:00:00:03:00 -48\n"
        "lab-5g 02:00:00:00:04:00 -61\n"
        "rsp buff invalid!\n",
        "show wifi ap info, type 8:\n"
        "bench-24 02:00:00:00:01:00 2412 -20\n"
        "bench-5g 02:00:00:00:02:00 5180 -27\n"
        "lab-2g 02:00:00:00:03:00 2437 -48\n"
        "lab-5g 02:00:00:00:04:00 5745 -61\n"
        "rsp buff invalid!\n",
        "check wifi ap type:\nwifi5G_flag=1\nwifi5g_num=2, wifi2g_num=2\n",
        "remove driver now\nfree connection\n",
    };
    size_t at = 0;
    for (const std::string &part : expected) {
        const size_t found = screen.find(part, at);
        ASSERT_NE(found, std::string::npos) << "not on the screen (in order):\n"
                                            << part << "\nscreen:\n"
                                            << screen;
        at = found + part.size();
    }
    EXPECT_EQ(screen.find("check failed"), std::string::npos) << screen;
    EXPECT_EQ(
        board::daemon_commands(),
        (std::vector<std::string>{"ATTACH", "GET_CAPABILITY channels", "SCAN", "SCAN_RESULTS"}));
    EXPECT_FALSE(board::wlan0_is_up());
}

} // namespace
