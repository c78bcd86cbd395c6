// wifi_open and wifi_close on the board with the real ifconfig on its veth
// wlan0 and the daemon stand-in. Each case runs in a fresh board.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/module/reports.h"
#include "tests/support/board.h"

namespace {

using module_test::close_reports;
using module_test::connect_reports;
using module_test::daemon_starts;
using module_test::fresh_open_reports;
using module_test::kRaised;
using module_test::not_connected;
using module_test::ping;

TEST(Radio, OpenUnblocksRaisesAndStartsTheDaemonInThatOrder) {
    ASSERT_FALSE(board::wlan0_is_up());
    const double before = board::now();
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_open(), 0); });
    const double after = board::now();

    board::expect_reports(printed, fresh_open_reports());
    EXPECT_TRUE(board::wlan0_is_up());
    EXPECT_TRUE(wifi_is_started());
    // Two fixed pauses of 1 s, and the start pauses 1 s after its fork.
    EXPECT_GE(after - before, 3.0);

    const std::vector<board::ToolRun> runs = board::tool_runs();
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs[0].tool, "rfkill");
    EXPECT_EQ(runs[0].args, "unblock wifi");

    const std::vector<board::DaemonEvent> started = daemon_starts();
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].record.value("wlan0_up", false), true) << started[0].record.dump();
    // The daemon comes after the raise and its 1 s pause.
    EXPECT_GE(started[0].time - runs[0].time, 1.0);
    // The event connection attached; nothing else was sent.
    EXPECT_EQ(board::daemon_commands(), std::vector<std::string>{"ATTACH"});
}

TEST(Radio, CloseLowersWlan0AndClosesTheConnections) {
    ASSERT_EQ(wifi_open(), 0);
    ASSERT_TRUE(board::wlan0_is_up());
    const size_t mark = board::library_syslog().size();
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_close(), 0); });
    board::expect_reports(printed, close_reports(), mark);
    EXPECT_FALSE(board::wlan0_is_up());
    EXPECT_FALSE(wifi_is_started());

    const size_t mark2 = board::library_syslog().size();
    const module_test::Ping p = ping();
    EXPECT_EQ(p.ret, -1);
    board::expect_reports(p.printed, {"wifi_command - cmd = PING\n", not_connected("PING")}, mark2);

    // The daemon is left running: no exit, its control socket still there.
    for (const board::DaemonEvent &e : board::daemon_events()) {
        EXPECT_NE(e.event, "exit");
    }
    EXPECT_EQ(access("/var/run/wpa_supplicant/wlan0", F_OK), 0);
}

TEST(Radio, SecondOpenRunsNothing) {
    ASSERT_EQ(wifi_open(), 0);
    const size_t mark = board::library_syslog().size();
    const size_t runs = board::tool_runs().size();
    const size_t events = board::daemon_events().size();
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_open(), 0); });
    board::expect_reports(printed, {"wifi_open already started\n"}, mark);
    EXPECT_EQ(board::tool_runs().size(), runs);
    EXPECT_EQ(board::daemon_events().size(), events);
    EXPECT_TRUE(wifi_is_started());
    EXPECT_TRUE(board::wlan0_is_up());
}

TEST(Radio, CloseBeforeOpenRunsNothing) {
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_close(), 0); });
    board::expect_reports(printed, {"wifi already closed\n"});
    EXPECT_TRUE(board::tool_runs().empty());
    EXPECT_TRUE(board::daemon_events().empty());
    EXPECT_FALSE(wifi_is_started());
}

TEST(Radio, ReopenFindsTheDaemonItStarted) {
    ASSERT_EQ(wifi_open(), 0);
    ASSERT_EQ(wifi_close(), 0);
    const size_t mark = board::library_syslog().size();
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_open(), 0); });
    // The process's third and fourth connections.
    std::vector<std::string> expected = {kRaised, "supplicant is already running\n"};
    for (const std::string &m : connect_reports(3)) {
        expected.push_back(m);
    }
    board::expect_reports(printed, expected, mark);
    EXPECT_EQ(daemon_starts().size(), 1U);
    EXPECT_TRUE(board::wlan0_is_up());
    const module_test::Ping p = ping();
    EXPECT_EQ(p.ret, 0);
    EXPECT_EQ(p.reply, "PONG\n");
}

} // namespace
