// wifi_open and wifi_close on the board with the real ifconfig on its veth
// wlan0 and the daemon stand-in. Each case runs in a fresh board.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/module/library_calls.h"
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

// A probe ahead of the real ifconfig on the PATH: it records what its process
// holds open, then runs the real one.
constexpr char kProbeLog[] = "/tmp/probe/held";

void install_ifconfig_probe() {
    ASSERT_EQ(mkdir("/tmp/probe", 0755), 0) << strerror(errno);
    const std::string probe = "/tmp/probe/ifconfig";
    std::ofstream(probe)
        << "#!/bin/sh\n"
           "{\n"
           "    echo \"run $*\"\n"
           "    for fd in /proc/$$/fd/*; do echo \"${fd##*/} $(readlink \"$fd\")\"; done\n"
           "} >>"
        << kProbeLog
        << "\n"
           "exec /usr/sbin/ifconfig \"$@\"\n";
    ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
    const char *path = getenv("PATH");
    ASSERT_EQ(
        setenv("PATH", (std::string("/tmp/probe:") + (path ? path : "/usr/bin:/bin")).c_str(), 1),
        0);
}

// Per probed run (its arguments), the targets of the descriptors it held.
std::map<std::string, std::vector<std::string>> probed_runs() {
    std::map<std::string, std::vector<std::string>> runs;
    std::ifstream in(kProbeLog);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("run ", 0) == 0) {
            current = line.substr(4);
            runs[current];
        } else if (const size_t blank = line.find(' '); blank != std::string::npos) {
            runs[current].push_back(line.substr(blank + 1));
        }
    }
    return runs;
}

// The targets ("socket:[N]") of this process's sockets bound to a client
// socket file of the library.
std::set<std::string> control_sockets() {
    std::set<std::string> found;
    for (const auto &[fd, target] : board::open_descriptors(getpid())) {
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        if (target.rfind("socket:", 0) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 &&
            addr.sun_family == AF_UNIX && strncmp(addr.sun_path, "/tmp/wpa_ctrl_", 14) == 0) {
            found.insert(target);
        }
    }
    return found;
}

TEST(Radio, ShellCommandsHoldNoControlSocket) {
    install_ifconfig_probe();
    ASSERT_EQ(wifi_open(), 0);
    const std::set<std::string> sockets = control_sockets();
    ASSERT_EQ(sockets.size(), 2U);
    ASSERT_EQ(wifi_close(), 0);
    EXPECT_FALSE(board::wlan0_is_up()) << "the real ifconfig runs behind the probe";

    const auto runs = probed_runs();
    ASSERT_EQ(runs.count("wlan0 down"), 1U) << "the down command ran while connected";
    EXPECT_GE(runs.at("wlan0 down").size(), 3U) << "standard input, output and error";
    for (const auto &[args, targets] : runs) {
        for (const std::string &target : targets) {
            EXPECT_EQ(sockets.count(target), 0U) << "ifconfig " << args << " holds " << target;
        }
    }
}

TEST(Radio, CloseLowersWlan0AndClosesTheConnections) {
    ASSERT_EQ(wifi_open(), 0);
    ASSERT_TRUE(board::wlan0_is_up());
    const size_t mark = board::library_syslog().size();
    const size_t runs = board::tool_runs().size();
    module_test::record_calls();
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_close(), 0); });
    // The radio is not blocked again: one command, no rfkill run.
    EXPECT_EQ(module_test::recorded_calls(),
              std::vector<std::string>{"system(ifconfig wlan0 down)"});
    EXPECT_EQ(board::tool_runs().size(), runs);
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

// Hosts that leave their children to the kernel: SIGCHLD ignored, or
// SA_NOCLDWAIT. The library's commands still get their statuses, and the
// host's disposition is back after each call.
struct ReapingHost {
    const char *name;
    void (*handler)(int);
    int flags;
};

[[maybe_unused]] void PrintTo(const ReapingHost &c, std::ostream *os) {
    *os << c.name;
}

class RadioReapingHost : public testing::TestWithParam<ReapingHost> {};

void expect_host_disposition(const ReapingHost &c, const char *after) {
    struct sigaction now {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, c.handler) << "after " << after;
    EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.flags & SA_NOCLDWAIT) << "after " << after;
}

TEST_P(RadioReapingHost, OpenAndCloseJudgeTheToolsStatus) {
    const ReapingHost &c = GetParam();
    struct sigaction host {};
    host.sa_handler = c.handler;
    host.sa_flags = c.flags;
    sigemptyset(&host.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &host, nullptr), 0);

    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_open(), 0); });
    board::expect_reports(printed, fresh_open_reports());
    EXPECT_TRUE(board::wlan0_is_up());
    EXPECT_TRUE(wifi_is_started());
    expect_host_disposition(c, "wifi_open");

    const size_t mark = board::library_syslog().size();
    printed = board::printed_by([&] { EXPECT_EQ(wifi_close(), 0); });
    board::expect_reports(printed, close_reports(), mark);
    EXPECT_FALSE(board::wlan0_is_up());
    EXPECT_FALSE(wifi_is_started());
    expect_host_disposition(c, "wifi_close");
    // Both connections closed: their socket files are gone.
    EXPECT_NE(access(("/tmp/wpa_ctrl_" + std::to_string(getpid()) + "-1").c_str(), F_OK), 0);
    EXPECT_NE(access(("/tmp/wpa_ctrl_" + std::to_string(getpid()) + "-2").c_str(), F_OK), 0);
    EXPECT_EQ(ping().ret, -1);
}

const ReapingHost reaping_hosts[] = {
    {"SigchldIgnored", SIG_IGN, 0},
    {"NoChildWait", SIG_DFL, SA_NOCLDWAIT},
};

INSTANTIATE_TEST_SUITE_P(, RadioReapingHost, testing::ValuesIn(reaping_hosts),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
