// The library's link to the daemon, one table for two daemons: the stand-in
// with the "wired" scenario, and on a board run with --real-daemon the
// distribution's daemon itself on the wired driver (no channel data, no
// access points, a scan request dropped unseen). Each case a fresh board.
#include <gtest/gtest.h>

#include <string.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/module/reports.h"
#include "tests/support/board.h"

namespace {

using Reports = std::vector<std::string>;

// Whether a process whose first argument names the daemon runs on the board.
bool daemon_runs() {
    return system("for f in /proc/[0-9]*/cmdline; do tr '\\0' '\\n' <\"$f\" 2>/dev/null | "
                  "head -n 1; done | grep -q wpa_supplicant") == 0;
}

struct LinkCase {
    const char *name;
    bool daemon_first; // started from the test before wifi_open
    Reports open_reports;
    std::function<void()> then; // after wifi_open
};

void PrintTo(const LinkCase &c, std::ostream *os) {
    *os << c.name;
}

Reports found_running_reports() {
    Reports r = {module_test::kRaised};
    // The search reports the daemon it found by its command line, then the pid.
    r.push_back("");
    r.push_back("");
    r.push_back("supplicant already started\n");
    for (const std::string &m : module_test::connect_reports(1))
        r.push_back(m);
    return r;
}

const LinkCase kCases[] = {
    {"OpenStartsTheDaemonAndConnects", false, module_test::fresh_open_reports(),
     [] { EXPECT_TRUE(daemon_runs()); }},
    {"OpenFindsTheDaemonRunning", true, found_running_reports(), [] {}},
    {"PingIsAnswered", false, module_test::fresh_open_reports(),
     [] {
         module_test::Ping p = module_test::ping();
         EXPECT_EQ(p.ret, 0);
         EXPECT_EQ(p.reply, "PONG\n");
     }},
    {"AttachOnTheCommandConnectionIsOk", false, module_test::fresh_open_reports(),
     [] {
         char reply[64];
         size_t len = sizeof reply;
         EXPECT_EQ(wifi_command("ATTACH", reply, &len), 0);
         EXPECT_EQ(std::string(reply, len), "OK\n");
     }},
    {"ScanGetsAnEmptyCapabilityAndNoResultsEvent", false, module_test::fresh_open_reports(),
     [] {
         const size_t mark = board::library_syslog().size();
         const double before = board::now();
         std::string printed = board::printed_by([] { EXPECT_EQ(wifi_scanAP(), -3); });
         EXPECT_GE(board::now() - before, 10.0) << "the wait for the results event";
         board::expect_reports(printed,
                               {"wifi_command - cmd = GET_CAPABILITY channels\n",
                                "command get_cap_ch rsp = ", "wifi5G_flag=0\n\n",
                                "wifi_command - cmd = SCAN\n",
                                "wifi_ctrl_recv_event fail, ret=-3\n"},
                               mark);
         EXPECT_EQ(wifi5G_flag, 0);
     }},
};

class DaemonLink : public testing::TestWithParam<LinkCase> {
  protected:
    void SetUp() override {
        if (board::daemon_kind() == "none")
            GTEST_SKIP() << board::kNoRealDaemon;
        ASSERT_TRUE(board::daemon_kind() == "standin" || board::daemon_kind() == "real")
            << "not on a board: BOARD_DAEMON=" << board::daemon_kind();
        board::use_scenario("wired");
    }
};

TEST_P(DaemonLink, WorksWithThisDaemon) {
    const LinkCase &c = GetParam();
    if (c.daemon_first) {
        ASSERT_GT(board::start_daemon(), 0);
    }
    std::string printed = board::printed_by([] { EXPECT_EQ(wifi_open(), 0); });
    Reports expected = c.open_reports;
    if (c.daemon_first) {
        // The lines naming the daemon found carry its pid and command line.
        std::vector<std::string> seen = board::library_syslog();
        ASSERT_GE(seen.size(), 3u);
        ASSERT_EQ(0u, seen[1].rfind("find wpa-supplicant, cmdline:", 0)) << seen[1];
        ASSERT_EQ(0u,
                  seen[2].rfind("getPidsForCommandName exit commandName wpa_supplicant pid ", 0))
            << seen[2];
        EXPECT_NE(seen[2], "getPidsForCommandName exit commandName wpa_supplicant pid 0\n");
        expected[1] = seen[1];
        expected[2] = seen[2];
    }
    board::expect_reports(printed, expected);
    ASSERT_TRUE(wifi_is_started());
    c.then();
}

INSTANTIATE_TEST_SUITE_P(Daemon, DaemonLink, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
