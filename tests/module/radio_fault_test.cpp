// wifi_open and wifi_close when the tools fail: the board's scripted ifconfig
// (BOARD_IFCONFIG_FAIL_UP, BOARD_IFCONFIG_DOWN_EXIT), a down command whose
// status system() cannot collect, and a daemon that cannot be executed.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/module/library_calls.h"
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

// The library's commands and pauses of a wifi_open that raised wlan0 after
// `retries` retries (or never, with 10), the daemon started.
std::vector<std::string> open_calls(int retries, bool raised) {
    std::vector<std::string> calls = {"system(rfkill unblock wifi)", "system(ifconfig wlan0 up)"};
    for (int i = 0; i < retries; ++i) {
        calls.push_back("system(ifconfig wlan0 up)");
        calls.push_back("usleep(500000)");
    }
    if (raised) {
        for (const char *call : {"sleep(1)", "fork", "usleep(1000000)", "sleep(1)"}) {
            calls.push_back(call);
        }
    }
    return calls;
}

struct RaiseCase {
    const char *name;
    const char *failed_raises; // BOARD_IFCONFIG_FAIL_UP
    const char *rfkill_exit;   // BOARD_RFKILL_EXIT, or null for success
    int retries;
    bool raised;
};

[[maybe_unused]] void PrintTo(const RaiseCase &c, std::ostream *os) {
    *os << c.name;
}

class RadioRaise : public testing::TestWithParam<RaiseCase> {};

TEST_P(RadioRaise, PausesOnlyAfterRetries) {
    const RaiseCase &c = GetParam();
    ASSERT_EQ(setenv("BOARD_IFCONFIG_FAIL_UP", c.failed_raises, 1), 0);
    if (c.rfkill_exit != nullptr) {
        ASSERT_EQ(setenv("BOARD_RFKILL_EXIT", c.rfkill_exit, 1), 0);
    }
    std::string printed;
    double done = 0;
    {
        board::CapturedStdout out;
        module_test::record_calls();
        EXPECT_EQ(wifi_open(), c.raised ? 0 : -1);
        done = board::now();
        printed = out.text();
    }
    EXPECT_EQ(module_test::recorded_calls(), open_calls(c.retries, c.raised));
    EXPECT_EQ(wifi_is_started(), c.raised);
    EXPECT_EQ(board::wlan0_is_up(), c.raised);

    const std::vector<board::ToolRun> all = board::tool_runs();
    ASSERT_GE(all.size(), 1U);
    EXPECT_EQ(all[0].tool, "rfkill");
    EXPECT_EQ(all[0].args, "unblock wifi");
    const std::vector<board::ToolRun> up = runs_of("ifconfig", "wlan0 up");
    ASSERT_EQ(up.size(), static_cast<size_t>(c.retries) + 1);
    EXPECT_GE(up[0].time, all[0].time);
    // Each retry is followed by its pause, the last one too.
    for (size_t i = 2; i < up.size(); ++i) {
        EXPECT_GE(up[i].time - up[i - 1].time, 0.5) << "pause after retry " << i - 1;
    }

    const std::vector<board::DaemonEvent> started = daemon_starts();
    if (c.raised) {
        board::expect_reports(printed, fresh_open_reports());
        ASSERT_EQ(started.size(), 1U);
        EXPECT_GE(started[0].time - up.back().time, (c.retries > 0 ? 0.5 : 0.0) + 1.0);
        EXPECT_EQ(started[0].record.value("wlan0_up", false), true) << started[0].record.dump();
        return;
    }
    // The last attempt's status: the scripted run k exits k.
    board::expect_reports(printed, {"wifi_eut: load drv(ifconfig wlan0 up) failed, ret = " +
                                        std::to_string((c.retries + 1) << 8) + "\n",
                                    "wifivrek: load driver failed\n"});
    EXPECT_TRUE(started.empty()) << "the supplicant is not touched";
    EXPECT_GE(done - up.back().time, 0.5) << "the last retry is followed by its pause";

    const size_t mark = board::library_syslog().size();
    const size_t runs = board::tool_runs().size();
    printed = board::printed_by([&] { EXPECT_EQ(wifi_close(), 0); });
    board::expect_reports(printed, {"wifi already closed\n"}, mark);
    EXPECT_EQ(board::tool_runs().size(), runs);
}

const RaiseCase raise_cases[] = {
    {"FirstAttempt", "0", nullptr, 0, true},
    {"ThirdAttempt", "2", nullptr, 2, true},
    // A twelfth attempt would succeed.
    {"NeverAfterElevenAttempts", "11", nullptr, 10, false},
    // The radio cannot be unblocked: its result is not judged.
    {"RfkillFails", "0", "1", 0, true},
    {"RfkillFailsThirdAttempt", "2", "1", 2, true},
};

INSTANTIATE_TEST_SUITE_P(, RadioRaise, testing::ValuesIn(raise_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RadioLower, NonZeroExitStillCloses) {
    ASSERT_EQ(wifi_open(), 0);
    ASSERT_EQ(setenv("BOARD_IFCONFIG_DOWN_EXIT", "1", 1), 0);
    const size_t mark = board::library_syslog().size();
    module_test::record_calls();
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_close(), 0); });
    // The radio is not blocked again.
    EXPECT_EQ(module_test::recorded_calls(),
              std::vector<std::string>{"system(ifconfig wlan0 down)"});
    board::expect_reports(printed, close_reports(), mark);
    EXPECT_FALSE(wifi_is_started());
    EXPECT_EQ(runs_of("ifconfig", "wlan0 down").size(), 1U);
    EXPECT_TRUE(runs_of("rfkill", "block wifi").empty());
    // Judged by the result of system() alone: the interface is still up.
    EXPECT_TRUE(board::wlan0_is_up());

    const size_t mark2 = board::library_syslog().size();
    const module_test::Ping c = ping();
    EXPECT_EQ(c.ret, -1);
    board::expect_reports(c.printed, {"wifi_command - cmd = PING\n", not_connected("PING")}, mark2);
}

// From now on a wait of the calling thread for one given child (wait4 with a
// pid above 0, as system() waits for its shell) fails with ECHILD, as when
// something else has reaped it: system() then cannot tell what the command
// did and answers -1. Shells wait for any child (pid -1), so the tools the
// thread starts still run as usual. False when the filter cannot be set.
bool lose_child_statuses() {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#endif
    constexpr unsigned pid_low = offsetof(struct seccomp_data, args[0]); // little-endian
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_wait4, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, pid_low),
        // 0 and negative pids (any child, a process group) pass.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80000000U, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ECHILD),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(RadioLower, CommandThatCannotBeRunLeavesEverythingOpen) {
    ASSERT_EQ(wifi_open(), 0);
    const size_t mark = board::library_syslog().size();
    std::string printed;
    int ret = 0;
    // The filter holds for one thread only: the later close below runs as
    // usual.
    std::thread([&] {
        if (!lose_child_statuses()) {
            ret = 1;
            return;
        }
        board::CapturedStdout out;
        ret = wifi_close();
        printed = out.text();
    }).join();
    if (ret == 1) {
        // The user-mode emulator of the cross build refuses system-call filters.
        GTEST_SKIP() << "this system does not filter a thread's system calls";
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

TEST(RadioDaemon, ForkFailureStillOpens) {
    // As at a process limit: the library's fork fails with EAGAIN.
    module_test::fail_forks(true);
    module_test::record_calls();
    std::string printed = board::printed_by([&] { EXPECT_EQ(wifi_open(), 0); });
    module_test::fail_forks(false);
    EXPECT_EQ(module_test::recorded_calls(),
              (std::vector<std::string>{"system(rfkill unblock wifi)", "system(ifconfig wlan0 up)",
                                        "sleep(1)", "fork", "sleep(1)"}));
    EXPECT_TRUE(wifi_is_started());
    EXPECT_TRUE(board::wlan0_is_up());
    EXPECT_TRUE(board::daemon_events().empty());

    std::vector<std::string> expected = {
        kRaised, "getPidsForCommandName exit commandName wpa_supplicant pid 0\n",
        std::string("fork failed (") + strerror(EAGAIN) + ")", "wifi_start_supplicant failed\n"};
    for (const std::string &m : module_test::open2_bind(1)) {
        expected.push_back(m);
    }
    expected.push_back("wpa_ctrl_open2 connect failed!\n");
    expected.push_back("wifi_connect_to_supplicant wpa_ctrl_open2 failed \n");
    expected.push_back("set_wifi_started seted wifi_started statu: 1\n");
    board::expect_reports(printed, expected);

    // Started, though without a daemon: a second open runs nothing.
    const size_t mark = board::library_syslog().size();
    printed = board::printed_by([&] { EXPECT_EQ(wifi_open(), 0); });
    board::expect_reports(printed, {"wifi_open already started\n"}, mark);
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
