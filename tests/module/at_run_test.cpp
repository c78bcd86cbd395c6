// The AT run through its failing steps on the board: an open that cannot raise
// wlan0 (the scripted ifconfig), a close whose command cannot be run, a failed
// scan and empty air. Each says which step failed, on both report channels,
// runs no step it must not, and answers -1.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/module/library_calls.h"
#include "tests/support/board.h"
#include "tests/support/guarded.h"

namespace {

using nlohmann::json;
constexpr unsigned char kPattern = 0x5a;
constexpr char kDown[] = "ifconfig wlan0 down";
// The run's result is the length of its text.
constexpr int kTextLength = -100;

const std::string kDualBandText = "bench-24 2412 -20 02:00:00:00:01:00\n"
                                  "bench-5g 5180 -27 02:00:00:00:02:00\n"
                                  "lab-2g 2437 -48 02:00:00:00:03:00\n"
                                  "lab-5g 5745 -61 02:00:00:00:04:00\n";
const std::vector<std::string> kAllCommands = {"ATTACH", "GET_CAPABILITY channels", "SCAN",
                                               "SCAN_RESULTS"};
const std::string kCheckHead = "check wifi ap type:\nwifi5G_flag=1\n";

struct AtCase {
    const char *name;
    json scenario;
    const char *failed_raises; // BOARD_IFCONFIG_FAIL_UP, or null
    bool refuse_down;          // the close's command cannot be run
    int ret;
    bool written;                    // the run emptied the buffer (and wrote `text`)
    std::string text;                // the buffer's text afterwards
    std::vector<std::string> order;  // reported in this order
    std::vector<std::string> absent; // never reported
    std::vector<std::string> commands;
    bool started_after; // the radio still marked started afterwards
};
[[maybe_unused]] void PrintTo(const AtCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<AtCase> at_cases() {
    const json scan_fails = {{"scan", "fail"}};
    return {
        {"DualBandPasses",
         "dual_band",
         nullptr,
         false,
         kTextLength,
         true,
         kDualBandText,
         {kCheckHead, "wifi5g_num=2, wifi2g_num=2\n", "remove driver now\n", "free connection\n"},
         {"wifiOpen fail\n", "wifiClose fail\n", "wifi_ScanAP fail\n"},
         kAllCommands,
         false},
        // Nothing after the failed open runs: no scan, no listing, no close.
        {"OpenFailsAndNothingElseRuns",
         "dual_band",
         "11",
         false,
         -1,
         false,
         "",
         {"wifivrek: load driver failed\n", "wifiOpen fail\n"},
         {"wifi_command - cmd = GET_CAPABILITY channels\n", "show wifi ap info, type 8:\n",
          kCheckHead, "remove driver now\n", "wifi already closed\n", "wifiClose fail\n"},
         {},
         false},
        // The text stays, but the run fails, and the radio stays marked open.
        {"CloseFailsAfterAGoodRun",
         "dual_band",
         nullptr,
         true,
         -1,
         true,
         kDualBandText,
         {"wifi5g_num=2, wifi2g_num=2\n", "remove driver now\n",
          "wifi_close: ifconfig wlan0 down 524\n", "wifiClose fail\n"},
         {"wifiOpen fail\n", "free connection\n"},
         kAllCommands,
         true},
        {"ScanFailsAndCloseFails",
         scan_fails,
         nullptr,
         true,
         -1,
         false,
         "",
         {"wifi_ScanAP fail\n", "remove driver now\n", "wifiClose fail\n"},
         {"show wifi ap info, type 8:\n", kCheckHead},
         {"ATTACH", "GET_CAPABILITY channels", "SCAN"},
         true},
        // The show step finds no access point (-1); the band check still runs
        // and judges, and the radio is closed.
        {"EmptyAirStillChecksTheBandsAndCloses",
         "empty_air",
         nullptr,
         false,
         -1,
         true,
         "",
         {kCheckHead, "wifi type 5G check failed\n", "wifi5g_num=0, wifi2g_num=0\n",
          "remove driver now\n", "free connection\n"},
         {"wifiOpen fail\n", "wifiClose fail\n", "wifi_ScanAP fail\n",
          "show wifi ap info, type 8:\n"},
         kAllCommands,
         false},
        {"EmptyAirWithACloseThatFails",
         "empty_air",
         nullptr,
         true,
         -1,
         true,
         "",
         {kCheckHead, "wifi type 5G check failed\n", "remove driver now\n", "wifiClose fail\n"},
         {"wifiOpen fail\n", "free connection\n"},
         kAllCommands,
         true},
    };
}

// `want` occurs in `all` in this order, with anything between.
void expect_in_order(const std::vector<std::string> &all, const std::vector<std::string> &want,
                     const char *channel) {
    auto at = all.begin();
    for (const std::string &w : want) {
        at = std::find(at, all.end(), w);
        ASSERT_NE(at, all.end()) << channel << ": missing or out of order: \"" << w << "\"";
        ++at;
    }
}

size_t downs_run() {
    size_t n = 0;
    for (const board::ToolRun &r : board::tool_runs()) {
        n += r.tool == "ifconfig" && r.args == "wlan0 down" ? 1 : 0;
    }
    return n;
}

class AtRunFailure : public testing::TestWithParam<AtCase> {};

TEST_P(AtRunFailure, AnswersAndReportsTheStepThatFailed) {
    const AtCase &c = GetParam();
    if (c.scenario.is_string()) {
        board::use_scenario(c.scenario.get<std::string>());
    } else {
        board::use_scenario(c.scenario);
    }
    if (c.failed_raises != nullptr) {
        ASSERT_EQ(setenv("BOARD_IFCONFIG_FAIL_UP", c.failed_raises, 1), 0);
    }
    module_test::refuse_command(c.refuse_down ? kDown : nullptr);

    board::GuardedBuffer out(WIFI_AT_RSP_MIN, kPattern);
    char req[] = "AT+WIFITEST";
    int ret = 0;
    const std::string printed = board::printed_by([&] { ret = testHalvicWifi(req, out.chars()); });
    module_test::refuse_command(nullptr);

    const std::string text(out.chars(), strnlen(out.chars(), out.size()));
    EXPECT_EQ(ret, c.ret == kTextLength ? static_cast<int>(c.text.size()) : c.ret);
    if (c.written) {
        EXPECT_EQ(text, c.text);
    } else {
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out.data()[i], kPattern) << "byte " << i << " written";
        }
    }

    const std::vector<std::string> logged = board::library_syslog();
    expect_in_order(logged, c.order, "system log");
    size_t at = 0;
    for (const std::string &m : c.order) {
        at = printed.find(m, at);
        ASSERT_NE(at, std::string::npos) << "standard output: \"" << m << "\"";
        at += m.size();
    }
    for (const std::string &m : c.absent) {
        EXPECT_EQ(std::find(logged.begin(), logged.end(), m), logged.end()) << m;
        EXPECT_EQ(printed.find(m), std::string::npos) << m;
    }
    EXPECT_EQ(board::daemon_commands(), c.commands);
    EXPECT_EQ(wifi_is_started(), c.started_after);
    // The refused close ran no tool; a close that ran took wlan0 down.
    EXPECT_EQ(downs_run(), c.failed_raises == nullptr && !c.refuse_down ? 1U : 0U);
    EXPECT_EQ(board::wlan0_is_up(), c.started_after);

    // Whatever failed, a plain close afterwards leaves the radio closed.
    EXPECT_EQ(wifi_close(), 0);
    EXPECT_FALSE(wifi_is_started());
    EXPECT_FALSE(board::wlan0_is_up());
}

INSTANTIATE_TEST_SUITE_P(, AtRunFailure, testing::ValuesIn(at_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
