// wifi_open and wifi_close when the tools fail: the board's scripted ifconfig
// (BOARD_IFCONFIG_FAIL_UP, BOARD_IFCONFIG_DOWN_EXIT), a down command that
// system() cannot collect, and a daemon that cannot be executed.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/module/reports.h"
#include "tests/support/board.h"

namespace {

using module_test::close_reports;
using module_test::daemon_starts;
using module_test::fresh_open_reports;
using module_test::kRaised;
using module_test::not_connected;
using module_test::ping;

std::vector<board::ToolRun> runs_of(const std::string &tool, const std::string &args) {
    std::vector<board::ToolRun> found;
    for (const board::ToolRun &r : board::tool_runs()) {
        if (r.tool == tool && r.args == args) {
            found.push_back(r);
        }
    }
    return found;
}

TEST(RadioRaise, SucceedsOnTheThirdAttempt) {
    ASSERT_EQ(setenv("BOARD_IFCONFIG_FAIL_UP", "2", 1), 0);
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_open(), 0); });
    board::expect_reports(printed, fresh_open_reports());
    EXPECT_TRUE(wifi_is_started());
    EXPECT_TRUE(board::wlan0_is_up());

    const std::vector<board::ToolRun> all = board::tool_runs();
    ASSERT_GE(all.size(), 1U);
    EXPECT_EQ(all[0].tool, "rfkill");
    const std::vector<board::ToolRun> up = runs_of("ifconfig", "wlan0 up");
    ASSERT_EQ(up.size(), 3U);
    EXPECT_GE(up[0].time, all[0].time);
    // No pause after the first attempt, one after each retry.
    EXPECT_GE(up[2].time - up[1].time, 0.5);
    const std::vector<board::DaemonEvent> started = daemon_starts();
    ASSERT_EQ(started.size(), 1U);
    EXPECT_GE(started[0].time - up[2].time, 0.5 + 1.0);
    EXPECT_EQ(started[0].record.value("wlan0_up", false), true) << started[0].record.dump();
}

TEST(RadioRaise, GivesUpAfterElevenAttempts) {
    // A twelfth attempt would succeed.
    ASSERT_EQ(setenv("BOARD_IFCONFIG_FAIL_UP", "11", 1), 0);
    std::string printed;
    double done = 0;
    {
        board::CapturedStdout out;
        EXPECT_EQ(wifi_open(), -1);
        done = board::now();
        printed = out.text();
    }
    board::expect_reports(printed, {"wifi_eut: load drv(ifconfig wlan0 up) failed, ret = 256\n",
                                    "wifivrek: load driver failed\n"});
    EXPECT_FALSE(wifi_is_started());
    EXPECT_FALSE(board::wlan0_is_up());
    EXPECT_TRUE(board::daemon_events().empty()) << "the supplicant is not touched";

    const std::vector<board::ToolRun> up = runs_of("ifconfig", "wlan0 up");
    ASSERT_EQ(up.size(), 11U);
    for (size_t i = 2; i < up.size(); ++i) {
        EXPECT_GE(up[i].time - up[i - 1].time, 0.5) << "pause after retry " << i - 1;
    }
    EXPECT_GE(done - up.back().time, 0.5) << "the last retry is followed by its pause";

    const size_t mark = board::library_syslog().size();
    const size_t runs = board::tool_runs().size();
    printed = board::printed_by([&] { EXPECT_EQ(wifi_close(), 0); });
    board::expect_reports(printed, {"wifi already closed\n"}, mark);
    EXPECT_EQ(board::tool_runs().size(), runs);
}

TEST(RadioLower, NonZeroExitStillCloses) {
    ASSERT_EQ(wifi_open(), 0);
    ASSERT_EQ(setenv("BOARD_IFCONFIG_DOWN_EXIT", "1", 1), 0);
    const size_t mark = board::library_syslog().size();
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_close(), 0); });
    board::expect_reports(printed, close_reports(), mark);
    EXPECT_FALSE(wifi_is_started());
    EXPECT_EQ(runs_of("ifconfig", "wlan0 down").size(), 1U);
    // Judged by the result of system() alone: the interface is still up.
    EXPECT_TRUE(board::wlan0_is_up());

    const size_t mark2 = board::library_syslog().size();
    const module_test::Ping c = ping();
    EXPECT_EQ(c.ret, -1);
    board::expect_reports(c.printed, {"wifi_command - cmd = PING\n", not_connected("PING")}, mark2);
}

TEST(RadioLower, CommandThatCannotBeRunLeavesEverythingOpen) {
    ASSERT_EQ(wifi_open(), 0);
    const size_t mark = board::library_syslog().size();
    std::string printed;
    int ret = 0;
    {
        // With SIGCHLD ignored the kernel reaps the shell itself, so system()
        // cannot collect a status and answers -1.
        struct sigaction ignore {};
        struct sigaction saved {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(SIGCHLD, &ignore, &saved), 0);
        board::CapturedStdout out;
        ret = wifi_close();
        printed = out.text();
        ASSERT_EQ(sigaction(SIGCHLD, &saved, nullptr), 0);
    }
    EXPECT_EQ(ret, -1);
    board::expect_reports(printed, {"remove driver now\n", "wifi_close: ifconfig wlan0 down 524\n"},
                          mark);
    EXPECT_TRUE(wifi_is_started());

    const size_t mark2 = board::library_syslog().size();
    const module_test::Ping c = ping();
    EXPECT_EQ(c.ret, 0);
    EXPECT_EQ(c.reply, "PONG\n");
    board::expect_reports(c.printed, {"wifi_command - cmd = PING\n"}, mark2);

    // A later close tries again.
    const size_t mark3 = board::library_syslog().size();
    printed = board::printed_by([&] { EXPECT_EQ(wifi_close(), 0); });
    board::expect_reports(printed, close_reports(), mark3);
    EXPECT_EQ(runs_of("ifconfig", "wlan0 down").size(), 2U);
    EXPECT_FALSE(wifi_is_started());
}

// Removes `part` from `text`; true when it was there exactly once.
bool cut(std::string &text, const std::string &part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) {
        return false;
    }
    text.erase(at, part.size());
    return text.find(part) == std::string::npos;
}

TEST(RadioDaemon, ExecFailureStillOpens) {
    // A file without execute permission over the daemon, in this board's own
    // mount namespace only.
    const std::string blocker = board::dir() + "/not-a-daemon";
    const int fd = open(blocker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    ASSERT_EQ(mount(blocker.c_str(), "/usr/sbin/wpa_supplicant", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);

    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_open(), 0); });
    EXPECT_TRUE(wifi_is_started());
    EXPECT_TRUE(board::wlan0_is_up());
    EXPECT_TRUE(board::daemon_events().empty());

    // The forked child reports its failure while the parent goes on, so its
    // two messages can land anywhere among the parent's.
    const std::vector<std::string> child = {"execl failed (Permission denied)\n",
                                            "supplicant failed to start\n"};
    std::vector<std::string> logged = board::library_syslog();
    for (const std::string &m : child) {
        const auto it = std::find(logged.begin(), logged.end(), m);
        ASSERT_NE(it, logged.end()) << m;
        logged.erase(it);
    }
    EXPECT_TRUE(cut(printed, child[0] + child[1])) << printed;
    // wifi_start_supplicant returned 0: its failure report is absent.
    std::vector<std::string> parent = {
        kRaised, "getPidsForCommandName exit commandName wpa_supplicant pid 0\n",
        "supplicant started successfully\n"};
    for (const std::string &m : module_test::open2_bind(1)) {
        parent.push_back(m);
    }
    parent.push_back("wpa_ctrl_open2 connect failed!\n");
    parent.push_back("wifi_connect_to_supplicant wpa_ctrl_open2 failed \n");
    parent.push_back("set_wifi_started seted wifi_started statu: 1\n");
    EXPECT_EQ(logged, parent);
    std::string joined;
    for (const std::string &m : parent) {
        joined += m;
    }
    EXPECT_EQ(printed, joined);

    const size_t mark = board::library_syslog().size();
    const module_test::Ping c = ping();
    EXPECT_EQ(c.ret, -1);
    board::expect_reports(c.printed, {"wifi_command - cmd = PING\n", not_connected("PING")}, mark);
}

} // namespace
