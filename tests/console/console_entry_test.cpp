// test_wifi_cli in this process on the board (scripted ifconfig, daemon
// stand-in): which operation each value runs and what the entry adds to the
// operation's own reports.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "tests/module/reports.h"
#include "tests/support/board.h"

namespace {

using Reports = std::vector<std::string>;

enum class Before {
    Nothing,    // a fresh board, the radio down
    RaiseFails, // every "ifconfig wlan0 up" fails
    Scanned,    // opened and scanned through the entry on the dual-band board
};

struct EntryCase {
    // Also becomes the suffix of the test's name.
    std::string name;
    Before before;
    int value;
    // Everything the call may report, in order; an empty list also means that no tool is run and
    // the daemon is left alone.
    Reports reports;
};
// Found by googletest through argument lookup, so a failing case is shown by its name and not as
// raw bytes.
[[maybe_unused]] void PrintTo(const EntryCase &c, std::ostream *os) {
    *os << c.name;
}

// The left side is taken by value and extended, so a shared list such as kUnconnectedScan is not
// changed.
Reports operator+(Reports a, const Reports &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Ap {
    std::string name, bssid;
    int frequency, sig_level;
};
// The dual-band board's access points, in the order of its scan results.
const Ap kAps[] = {{"bench-24", "02:00:00:00:01:00", 2412, -20},
                   {"bench-5g", "02:00:00:00:02:00", 5180, -27},
                   {"lab-2g", "02:00:00:00:03:00", 2437, -48},
                   {"lab-5g", "02:00:00:00:04:00", 5745, -61}};

// The listing of a show type, then the note that there is no buffer.
Reports listing(int type) {
    Reports r = {"show wifi ap info, type " + std::to_string(type) + ":\n"};
    for (const Ap &ap : kAps) {
        const std::string freq = std::to_string(ap.frequency);
        const std::string sig = std::to_string(ap.sig_level);
        switch (type) {
        case 3:
            // The name is padded to 32 columns and followed by four blanks, so the bssid starts
            // after 36 characters; "bench-24" gets 24 blanks of padding. Names must not be longer
            // than 32.
            r.push_back(ap.name + std::string(32 - ap.name.size(), ' ') + "    " + ap.bssid + "\n");
            break;
        case 5:
            r.push_back(ap.name + "\t" + ap.bssid + "\t" + sig + "\n");
            break;
        case 6:
            r.push_back(ap.bssid + "\t" + sig + "\t" + freq + "\n");
            break;
        case 7:
            r.push_back(ap.name + "\t" + ap.bssid + "\t" + freq + "\n");
            break;
        case 8:
            r.push_back(ap.name + "\t" + ap.bssid + "\t" + freq + "\t" + sig + "\n");
            break;
        }
    }
    r.push_back("rsp buff invalid!\n");
    return r;
}

// The scan is attempted even though the query for the channels has failed before it, so both
// commands report that there is no connection.
const Reports kUnconnectedScan = {
    "wifi_command - cmd = GET_CAPABILITY channels\n",
    module_test::not_connected("GET_CAPABILITY channels"),
    "wifi_command - get_cap_ch failed ret= -1\n",
    "wifi_command - cmd = SCAN\n",
    module_test::not_connected("SCAN"),
    "wifi_command - scan failed: ",
};

// The status 2816 in the failed open is 11 * 256, as the exit code sits in the second byte of a
// wait status. The band check finds two of each because 5180 and 5745 lie in the 5 GHz band, and
// 2412 and 2437 in the other.
std::vector<EntryCase> entry_cases() {
    return {
        {"ZeroIsNoOperation", Before::Nothing, 0, {}},
        {"TenIsNoOperation", Before::Nothing, 10, {}},
        {"MinusOneIsNoOperation", Before::Nothing, -1, {}},
        {"ZeroAfterAScanIsNoOperation", Before::Scanned, 0, {}},
        {"CloseWithTheRadioDownReportsOnlyThat",
         Before::Nothing,
         WIFI_CLOSE,
         {"wifi already closed\n"}},
        {"OpenThatSucceedsAddsNothing", Before::Nothing, WIFI_OPEN,
         module_test::fresh_open_reports()},
        {"OpenThatFailsIsReportedAfterOpensReports",
         Before::RaiseFails,
         WIFI_OPEN,
         // The eleventh and last attempt exits 11.
         {"wifi_eut: load drv(ifconfig wlan0 up) failed, ret = 2816\n",
          "wifivrek: load driver failed\n", "testWIFI:wifiOpen failed.\n"}},
        {"ScanThatFailsIsReportedAfterScansReports", Before::Nothing, WIFI_SCAN_AP,
         kUnconnectedScan + Reports{"testWIFI:wifi_ScanAP fail\n"}},
        {"ThreeListsTheBssidsWithoutBuffer", Before::Scanned, 3, listing(3)},
        {"FiveListsSsidBssidAndSignal", Before::Scanned, 5, listing(5)},
        {"SixListsBssidSignalAndFrequency", Before::Scanned, 6, listing(6)},
        {"SevenListsSsidBssidAndFrequency", Before::Scanned, 7, listing(7)},
        {"EightListsEverything", Before::Scanned, 8, listing(8)},
        {"NineChecksTheBands",
         Before::Scanned,
         WIFI_AP_TYPE_CHECK,
         {"check wifi ap type:\nwifi5G_flag=1\n", "wifi5g_num=2, wifi2g_num=2\n"}},
        {"FourAfterAScanTakesTheRadioDown", Before::Scanned, WIFI_CLOSE,
         module_test::close_reports()},
    };
}

class Entry : public testing::TestWithParam<EntryCase> {};

TEST_P(Entry, RunsTheOperationOfItsValue) {
    const EntryCase &c = GetParam();
    switch (c.before) {
    case Before::Nothing:
        break;
    case Before::RaiseFails:
        // Set before the entry runs, so that the scripted ifconfig finds it in its environment.
        ASSERT_EQ(setenv("BOARD_IFCONFIG_FAIL_UP", "11", 1), 0);
        break;
    case Before::Scanned: {
        board::use_scenario("dual_band");
        // The preparation's output is captured separately, which keeps it out of the text compared
        // below and lets it be checked for itself.
        const std::string printed = board::printed_by([] {
            test_wifi_cli(WIFI_OPEN);
            test_wifi_cli(WIFI_SCAN_AP);
        });
        // Operations that succeed get nothing more from the entry.
        ASSERT_EQ(printed.find("testWIFI:"), std::string::npos) << printed;
        // All four access points of kAps must be stored, or the listings would fail for a reason
        // that lies in the preparation.
        ASSERT_EQ(wifinum, 4);
        break;
    }
    }
    // The three counts are taken after the preparation, so that only what the tested call itself
    // adds is judged.
    const size_t mark = board::library_syslog().size();
    const size_t tools = board::tool_runs().size();
    const size_t daemon = board::daemon_events().size();

    const std::string printed = board::printed_by([&] { test_wifi_cli(c.value); });
    board::expect_reports(printed, c.reports, mark);
    // Silence alone would not prove that a value runs nothing, so the tool runs and the daemon's
    // log must not have grown either.
    if (c.reports.empty()) {
        EXPECT_EQ(board::tool_runs().size(), tools);
        EXPECT_EQ(board::daemon_events().size(), daemon);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, Entry, testing::ValuesIn(entry_cases()),
                         [](const testing::TestParamInfo<EntryCase> &info) {
                             // googletest accepts only letters, digits and underscores here, and
                             // each name must be unique.
                             return info.param.name;
                         });

} // namespace
