// wifi_scanAP against the daemon stand-in: one case per scenario, all through
// the same body, asserted through the exported table and both report channels.
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/module/reports.h"
#include "tests/support/board.h"

namespace {

using nlohmann::json;
using Reports = std::vector<std::string>;
using module_test::not_connected;

// The left operand is taken by value, so the shared sequences it is called with stay unchanged.
// Reports is only an alias, so this also joins plain string lists, such as the repeated command
// lists in ScanFlag.
Reports operator+(Reports a, const Reports &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An array rather than a std::string: strlen gives its 48 bytes, on which the cut reply case bases
// its arithmetic.
constexpr char kHeader[] = "bssid / frequency / signal level / flags / ssid\n";
// The Mode[A] line is what sets this reply apart from kSingleBand: the first query answered with
// this one is expected to leave the flag at 1, with the other at 0.
const std::string kDualBand = "Mode[G] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n"
                              "Mode[A] Channels: 36 40 44 48 149 153 157 161 165\n"
                              "Mode[B] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n";
const std::string kSingleBand = "Mode[G] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n"
                                "Mode[B] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n";
// The trailing space belongs to the message and there is no newline, so the expected report ends
// with that space too.
const std::string kStarted = "<3>CTRL-EVENT-SCAN-STARTED ";
const std::vector<std::string> kAllCommands = {"GET_CAPABILITY channels", "SCAN", "SCAN_RESULTS"};
// The commands of a scan that stops before its fetch. A missing SCAN_RESULTS proves that the
// library did not ask for results.
const std::vector<std::string> kNoFetch = {"GET_CAPABILITY channels", "SCAN"};
// A record read back from sAPs; `name` may be 32 bytes with no terminator.
struct Ap {
    std::string bssid;
    std::string name;
    // Signal comes before frequency here, while result_line takes the frequency first. Both are
    // integers, so swapped values would still compile.
    int32_t sig_level;
    int32_t frequency;
};

std::string result_line(const std::string &bssid, int frequency, int signal,
                        const std::string &flags, const std::string &ssid) {
    // Five fields joined by tabs, without the newline that reply_of adds. The same string serves
    // as a line of the reply and as the expected wifiinfo row. Empty flags leave two tabs side by
    // side.
    return bssid + "\t" + std::to_string(frequency) + "\t" + std::to_string(signal) + "\t" + flags +
           "\t" + ssid;
}

// The reports of the capability query, answered or refused.
Reports cap_answered(const std::string &reply, int flag) {
    // The flag is passed in, not derived from the reply, because it depends on earlier queries as
    // well: ScanFlag expects 1 with kSingleBand after a dual-band reply.
    return {"wifi_command - cmd = GET_CAPABILITY channels\n", "command get_cap_ch rsp = " + reply,
            "wifi5G_flag=" + std::to_string(flag) + "\n\n"};
}
Reports cap_refused() {
    // A refused query gives no wifi5G_flag report, unlike an answered one, even an empty one.
    return {"wifi_command - cmd = GET_CAPABILITY channels\n",
            "wifi_command - get_cap_ch failed ret= -1\n"};
}
Reports scan_sent() {
    return {"wifi_command - cmd = SCAN\n"};
}
// Messages on the event connection, the results event last.
Reports events(const std::vector<std::string> &before) {
    // The spelling "recevied" is part of the compared text and must match the library's. An empty
    // list leaves just the results event and its match, as when the scan was started by someone
    // else.
    Reports r;
    for (const std::string &text : before) {
        r.push_back("recevied event: " + text);
    }
    r.push_back("recevied event: <3>CTRL-EVENT-SCAN-RESULTS ");
    r.push_back("got target event: CTRL-EVENT-SCAN-RESULTS");
    return r;
}
// The fetch: the reply as the library received it and the rows it stored.
Reports fetched(const std::string &received, bool header, const std::vector<std::string> &rows) {
    // The length counts the bytes received, blank lines and header included, while wifinum counts
    // stored rows. For a reply of the header alone that means len=48 and wifinum = 0.
    Reports r = {"wifi_command - cmd = SCAN_RESULTS\n",
                 "command scan_result =\n " + received + "len=" + std::to_string(received.size()) +
                     "\n"};
    if (header) {
        r.push_back("The top 20 WiFi APs info:\nbssid /\tfrequency /\tsignal-level /\tflags "
                    "/\tssid\n");
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        r.push_back("wifiinfo[" + std::to_string(i) + "]=" + rows[i] + "\n");
    }
    r.push_back("wifinum = " + std::to_string(rows.size()) + " \n");
    return r;
}

// Lines after the header, each stored whole.
std::string reply_of(const std::vector<std::string> &lines) {
    // An empty list gives the header alone. Each line, the last one too, ends in a newline.
    std::string text = kHeader;
    for (const std::string &line : lines) {
        text += line + "\n";
    }
    return text;
}

const std::string kBssid1 = "02:00:00:00:01:00";
const std::string kBssid2 = "02:00:00:00:02:00";
// kLine1 and kLine2 are the wire form of the records in kTwoAps, so a change to one needs the same
// change in the other. They must stay below the BSSIDs, since these globals are initialised from
// top to bottom.
const std::string kLine1 = result_line(kBssid1, 2412, -20, "[WPA2-PSK-CCMP][ESS]", "bench-24");
const std::string kLine2 = result_line(kBssid2, 5180, -27, "[ESS]", "bench-5g");
const std::vector<Ap> kTwoAps = {{kBssid1, "bench-24", -20, 2412},
                                 {kBssid2, "bench-5g", -27, 5180}};

// Every case starts from here: no BSS-ADDED chatter, the results reply given.
json base(const std::string &results) {
    // The empty array is spelled json::array() because bare braces would make a JSON null. The
    // results text sits under "replies", where a case can add answers to other commands beside it.
    return {{"events_before_results", json::array()}, {"replies", {{"SCAN_RESULTS", results}}}};
}
json with(json scenario, const json &more) {
    // A merge patch goes into nested objects key by key, so adding a reply to SCAN keeps the one
    // to SCAN_RESULTS. Arrays are replaced whole, and a null would delete its key.
    scenario.merge_patch(more);
    return scenario;
}

struct ScanCase {
    // Also becomes the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    json scenario;
    int ret;
    Reports reports;
    bool table_kept; // the scan stopped before the fetch
    // Compared only when table_kept is false. An empty list then means that the whole table must
    // be zeroed, not that it is left unchecked.
    std::vector<Ap> table;
    int flag;
    // Commands sent after wifi_open, so the ATTACH of the event connection is not among them.
    std::vector<std::string> commands;
};
// Test names and failure messages show the case by its name.
[[maybe_unused]] void PrintTo(const ScanCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<ScanCase> scan_cases() {
    std::vector<ScanCase> cases;
    const std::string two = reply_of({kLine1, kLine2});
    // The common start of cases that reach the fetch with a dual-band reply; what follows it is
    // the part under test.
    const Reports ok_start = cap_answered(kDualBand, 1) + scan_sent() + events({kStarted});

    cases.push_back({"DualBandWithTheDaemonsOwnEvents",
                     {{"access_points",
                       {{{"bssid", kBssid1},
                         {"frequency", 2412},
                         {"signal", -20},
                         {"flags", "[WPA2-PSK-CCMP][ESS]"},
                         {"ssid", "bench-24"}},
                        {{"bssid", kBssid2},
                         {"frequency", 5180},
                         {"signal", -27},
                         {"flags", "[ESS]"},
                         {"ssid", "bench-5g"}}}}},
                     0,
                     cap_answered(kDualBand, 1) + scan_sent() +
                         events({kStarted, "<3>CTRL-EVENT-BSS-ADDED 0 " + kBssid1,
                                 "<3>CTRL-EVENT-BSS-ADDED 1 " + kBssid2}) +
                         fetched(two, true, {kLine1, kLine2}),
                     false,
                     kTwoAps,
                     1,
                     kAllCommands});
    cases.push_back({"SingleBandLeavesTheFlag", with(base(two), {{"capability", "2.4ghz"}}), 0,
                     cap_answered(kSingleBand, 0) + scan_sent() + events({kStarted}) +
                         fetched(two, true, {kLine1, kLine2}),
                     false, kTwoAps, 0, kAllCommands});
    // An empty answer is still an answer: it is reported with no text and the flag line follows,
    // unlike the refusal in the next case.
    cases.push_back({"EmptyCapabilityReply", with(base(two), {{"capability", "empty"}}), 0,
                     cap_answered("", 0) + scan_sent() + events({kStarted}) +
                         fetched(two, true, {kLine1, kLine2}),
                     false, kTwoAps, 0, kAllCommands});
    // The capability query is not a condition for the scan: its failure is reported, yet the scan
    // returns 0 with a full table.
    cases.push_back(
        {"CapabilityQueryFailsScanGoesOn", with(base(two), {{"capability", "fail"}}), 0,
         cap_refused() + scan_sent() + events({kStarted}) + fetched(two, true, {kLine1, kLine2}),
         false, kTwoAps, 0, kAllCommands});
    // Someone else's scan: no SCAN-STARTED of ours, but its results event.
    cases.push_back({"FailBusyIsWaitedThrough", with(base(two), {{"scan", "fail-busy"}}), 0,
                     cap_answered(kDualBand, 1) + scan_sent() + events({}) +
                         fetched(two, true, {kLine1, kLine2}),
                     false, kTwoAps, 1, kAllCommands});
    // Unlike FAIL-BUSY, a plain FAIL is final: no event is waited for and the old table stays.
    cases.push_back(
        {"FailEndsTheScan",
         with(base(two), {{"scan", "fail"}}),
         -1,
         cap_answered(kDualBand, 1) + scan_sent() + Reports{"wifi_command - scan failed: FAIL\n"},
         true,
         {},
         1,
         kNoFetch});
    // A refusal that fills the receive buffer is reported as far as it was
    // received (4095 bytes), never past the buffer.
    for (const size_t size : {size_t{4096}, size_t{5000}}) {
        // "FAIL " and the newline take 6 bytes, so the refusal is exactly `size` long. With 4096
        // only the newline is lost. Both sizes leave the same 4095 bytes: "FAIL " and 4090 times
        // r.
        const std::string refusal = "FAIL " + std::string(size - 6, 'r') + "\n";
        cases.push_back({"LongRefusalOf" + std::to_string(size) + "BytesIsReportedWithinTheBuffer",
                         with(base(two), {{"replies", {{"SCAN", refusal}}}}),
                         -1,
                         cap_answered(kDualBand, 1) + scan_sent() +
                             Reports{"wifi_command - scan failed: " + refusal.substr(0, 4095)},
                         true,
                         {},
                         1,
                         kNoFetch});
    }
    // No reply within the request's 10 s: the time-out code is passed on.
    cases.push_back({"ScanWithoutReplyPassesOnTheTimeOut",
                     with(base(two), {{"no_reply", {"SCAN"}}}),
                     -2,
                     cap_answered(kDualBand, 1) + scan_sent() +
                         Reports{"'SCAN' command timed out.\n", "wifi_command - scan failed: "},
                     true,
                     {},
                     1,
                     kNoFetch});
    // By now the scan itself has succeeded, so the table is emptied although the call fails. A
    // SCAN without a reply returns the same -2 but keeps the table.
    cases.push_back(
        {"ResultsWithoutReplyPassOnTheTimeOut",
         with(base(two), {{"no_reply", {"SCAN_RESULTS"}}}),
         -2,
         ok_start + Reports{"wifi_command - cmd = SCAN_RESULTS\n",
                            "'SCAN_RESULTS' command timed out.\n",
                            "wifi_command  - scan_result failed, ret= -2\n", "wifinum = 0 \n"},
         false,
         {},
         1,
         kAllCommands});
    cases.push_back(
        {"ResultsCommandRefusedEmptiesTheTable",
         base("FAIL\n"),
         -1,
         ok_start + Reports{"wifi_command - cmd = SCAN_RESULTS\n",
                            "wifi_command  - scan_result failed, ret= -1\n", "wifinum = 0 \n"},
         false,
         {},
         1,
         kAllCommands});
    cases.push_back({"HeaderOnly",
                     base(kHeader),
                     0,
                     ok_start + fetched(kHeader, true, {}),
                     false,
                     {},
                     1,
                     kAllCommands});
    // No heading is reported without a header line, yet the result is 0: an empty reply counts as
    // a scan that found nothing.
    cases.push_back(
        {"EmptyReply", base(""), 0, ok_start + fetched("", false, {}), false, {}, 1, kAllCommands});
    {
        std::vector<std::string> lines;
        std::vector<Ap> table;
        for (int i = 0; i < 25; ++i) {
            char bssid[18];
            // A BSSID takes 17 characters and the terminator, which fills the buffer. The index is
            // written in hex, so i = 10 gives 02:00:00:00:0a:00.
            snprintf(bssid, sizeof bssid, "02:00:00:00:%02x:00", i);
            const std::string ssid = "ap" + std::to_string(i);
            // Each line differs in BSSID, SSID and signal, so a wrong choice or order of rows
            // shows. The frequency runs from 2412 to 2472 and starts again at i = 13.
            lines.push_back(result_line(bssid, 2412 + 5 * (i % 13), -30 - i, "[ESS]", ssid));
            if (i < 20) {
                table.push_back({bssid, ssid, -30 - i, 2412 + 5 * (i % 13)});
            }
        }
        // The reply must be built before the resize: all 25 lines are sent, then `lines` is cut to
        // the 20 rows expected in the reports.
        const std::string reply = reply_of(lines);
        lines.resize(20);
        cases.push_back({"TwentyFiveLinesKeepTheFirstTwenty", base(reply), 0,
                         ok_start + fetched(reply, true, lines), false, table, 1, kAllCommands});
    }
    {
        // Blank lines stand before the header, between the records and at the end. They make no
        // rows but still count in the reported length.
        const std::string reply =
            "\n\n" + std::string(kHeader) + "\n" + kLine1 + "\n\n\n" + kLine2 + "\n\n";
        cases.push_back({"BlankLinesAreSkipped", base(reply), 0,
                         ok_start + fetched(reply, true, {kLine1, kLine2}), false, kTwoAps, 1,
                         kAllCommands});
    }
    {
        // The line ends in its last tab. The record is stored all the same, with a name of zero
        // bytes.
        const std::string line = result_line(kBssid1, 2412, -20, "[ESS]", "");
        cases.push_back({"EmptySsid",
                         base(reply_of({line})),
                         0,
                         ok_start + fetched(reply_of({line}), true, {line}),
                         false,
                         {{kBssid1, "", -20, 2412}},
                         1,
                         kAllCommands});
    }
    {
        // The SSID moves up to field 4, where nothing is taken.
        const std::string line = result_line(kBssid1, 2412, -20, "", "lab");
        cases.push_back({"EmptyFlagsLeaveTheNameEmpty",
                         base(reply_of({line})),
                         0,
                         ok_start + fetched(reply_of({line}), true, {line}),
                         false,
                         {{kBssid1, "", -20, 2412}},
                         1,
                         kAllCommands});
    }
    {
        const std::string s31(31, 'a');
        // The last character differs from the rest, so a name cut to 31 characters or ended by a
        // zero in its last byte would not match.
        const std::string s32 = std::string(31, 'b') + "c";
        const std::vector<std::string> lines = {result_line(kBssid1, 2412, -20, "[ESS]", s31),
                                                result_line(kBssid2, 5180, -27, "[ESS]", s32)};
        cases.push_back({"Ssids31And32Characters",
                         base(reply_of(lines)),
                         0,
                         ok_start + fetched(reply_of(lines), true, lines),
                         false,
                         {{kBssid1, s31, -20, 2412}, {kBssid2, s32, -27, 5180}},
                         1,
                         kAllCommands});
    }
    {
        const std::string bssid = kBssid1 + ":aa:bb:cc:dd:ee"; // 32 characters
        const std::string line = result_line(bssid, 2412, -20, "[ESS]", "lab");
        // Only the stored field is shortened, here by the final "e". The reported row keeps the
        // BSSID whole.
        cases.push_back({"BssidOver31CharactersIsCut",
                         base(reply_of({line})),
                         0,
                         ok_start + fetched(reply_of({line}), true, {line}),
                         false,
                         {{bssid.substr(0, 31), "lab", -20, 2412}},
                         1,
                         kAllCommands});
    }
    {
        // 20 lines of 230 bytes after the 48-byte header: 4648 bytes sent, 4095
        // received, so 17 lines arrive whole and the 18th cut, stored that way.
        constexpr size_t kLineBytes = 230;
        // After the header 4095 - 48 = 4047 bytes remain, and 4047 / 230 gives 17 whole lines,
        // with 137 bytes left for the next.
        constexpr size_t kWhole = 17;
        std::vector<std::string> lines;
        std::vector<Ap> table;
        for (int i = 0; i < 20; ++i) {
            char bssid[18];
            snprintf(bssid, sizeof bssid, "02:00:00:00:%02x:00", i);
            std::string line = result_line(bssid, 5180, -40, "[ESS]", "");
            // The fields before the SSID take 33 characters, so 196 letters bring the line to 229
            // and its newline to 230. Each line has its own letter.
            line += std::string(kLineBytes - 1 - line.size(), static_cast<char>('A' + i));
            lines.push_back(line);
            // The comparison includes index 17, the cut line: its 137 bytes hold 33 of fields and
            // 104 letters, still enough for a full name of 32. The table thus has 18 entries.
            if (static_cast<size_t>(i) <= kWhole) {
                table.push_back({bssid, std::string(32, static_cast<char>('A' + i)), -40, 5180});
            }
        }
        const std::string sent = reply_of(lines);
        const std::string received = sent.substr(0, 4095);
        std::vector<std::string> rows(lines.begin(), lines.begin() + kWhole);
        // Starts at 48 + 17 * 230 = 3958 and takes the 137 bytes up to the cut, with no newline at
        // the end.
        rows.push_back(received.substr(strlen(kHeader) + kWhole * kLineBytes));
        cases.push_back({"ReplyCutTo4095Bytes", base(sent), 0,
                         ok_start + fetched(received, true, rows), false, table, 1, kAllCommands});
    }
    {
        std::string line = result_line(kBssid1, 2412, -20, "[ESS]", "");
        // Of the 267 letters, 222 lie within the first 255 characters, so the name is still full.
        // The 45 characters beyond must not turn into a row of their own, and kLine2 must still be
        // read.
        line += std::string(300 - line.size(), 'z');
        const std::vector<std::string> lines = {line, kLine2};
        cases.push_back({"LineOf300CharactersKeeps255",
                         base(reply_of(lines)),
                         0,
                         ok_start + fetched(reply_of(lines), true, {line.substr(0, 255), kLine2}),
                         false,
                         {{kBssid1, std::string(32, 'z'), -20, 2412}, kTwoAps[1]},
                         1,
                         kAllCommands});
    }
    return cases;
}

void prefill_table() {
    // A pattern that is neither zero nor text, and a count that no case expects, make both
    // clearing and writing visible. Call it after wifi_open and right before the scan.
    memset(sAPs, 0xab, sizeof sAPs);
    wifinum = 7;
}

void expect_prefilled_table() {
    EXPECT_EQ(wifinum, 7);
    const auto *bytes = reinterpret_cast<const unsigned char *>(sAPs);
    for (size_t i = 0; i < sizeof sAPs; ++i) {
        // ASSERT leaves this helper at the first changed byte, which avoids a failure for each
        // byte of the table. The calling test goes on.
        ASSERT_EQ(bytes[i], 0xab) << "byte " << i << " of sAPs changed";
    }
}

void expect_table(const std::vector<Ap> &table) {
    ASSERT_EQ(wifinum, static_cast<int>(table.size()));
    // Goes through the whole table, not just the expected rows: entries past the last one must be
    // zero, so a leftover 0xab from prefill_table fails here.
    for (size_t i = 0; i < WIFI_MAX_APS; ++i) {
        wifi_ap_t want{};
        if (i < table.size()) {
            // Copies without a terminator, since a name may fill its field. The strings of a case
            // must fit the fields of wifi_ap_t, as nothing here limits them.
            memcpy(want.bssid, table[i].bssid.data(), table[i].bssid.size());
            memcpy(want.name, table[i].name.data(), table[i].name.size());
            want.sig_level = table[i].sig_level;
            want.frequency = table[i].frequency;
        }
        const wifi_ap_t &got = sAPs[i];
        // Compares the full width of the field, so bytes left over after a short value count as a
        // difference and a field without a terminator is read correctly.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.bssid), sizeof got.bssid),
                  std::string(reinterpret_cast<const char *>(want.bssid), sizeof want.bssid))
            << "entry " << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.name), sizeof got.name),
                  std::string(reinterpret_cast<const char *>(want.name), sizeof want.name))
            << "entry " << i;
        EXPECT_EQ(got.sig_level, want.sig_level) << "entry " << i;
        EXPECT_EQ(got.frequency, want.frequency) << "entry " << i;
    }
}

struct Scanned {
    int ret;
    std::string printed;
    double seconds;
};

Scanned run_scan() {
    board::CapturedStdout out;
    const double start = board::now();
    Scanned s{};
    s.ret = wifi_scanAP();
    // Taken before the captured text is read, so that only the scan is timed.
    s.seconds = board::now() - start;
    s.printed = out.text();
    return s;
}

std::vector<std::string> commands_since(size_t mark) {
    const std::vector<std::string> all = board::daemon_commands();
    // The limit keeps the start inside the list: a mark past its end gives an empty result.
    return {all.begin() + static_cast<ptrdiff_t>(std::min(mark, all.size())), all.end()};
}

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, BuildsTheTableAndReports) {
    const ScanCase &c = GetParam();
    // The scenario has to be in place before wifi_open, which starts the daemon that plays it.
    board::use_scenario(c.scenario);
    ASSERT_EQ(wifi_open(), 0);
    ASSERT_TRUE(wifi_is_started());
    prefill_table();
    // Both marks are taken after the open, so its reports and its ATTACH stay out of the
    // comparison.
    const size_t mark = board::library_syslog().size();
    const size_t commands = board::daemon_commands().size();

    const Scanned s = run_scan();

    EXPECT_EQ(s.ret, c.ret);
    board::expect_reports(s.printed, c.reports, mark);
    EXPECT_EQ(wifi5G_flag, c.flag);
    if (c.table_kept) {
        expect_prefilled_table();
    } else {
        expect_table(c.table);
    }
    EXPECT_EQ(commands_since(commands), c.commands);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Scan, testing::ValuesIn(scan_cases()),
                         [](const auto &info) { return info.param.name; });

// The wait for each event message is 10 s, not more: with no results event,
// or one 12 s after the scan (2 s past the wait, slack for a slow machine),
// the scan fails with the wait's code, fetches nothing and keeps the table.
struct SlowCase {
    const char *name;
    // Merged over base(), whose SCAN_RESULTS reply must never be asked for here.
    json change;
};
[[maybe_unused]] void PrintTo(const SlowCase &c, std::ostream *os) {
    *os << c.name;
}

class ScanSlow : public testing::TestWithParam<SlowCase> {};

TEST_P(ScanSlow, TimesOutAfterTenSecondsAndKeepsTheTable) {
    board::use_scenario(with(base(reply_of({kLine1})), GetParam().change));
    ASSERT_EQ(wifi_open(), 0);
    prefill_table();
    const size_t mark = board::library_syslog().size();
    const size_t commands = board::daemon_commands().size();

    const Scanned s = run_scan();

    // The event wait has its own code, -3, apart from the -2 of a command without a reply.
    EXPECT_EQ(s.ret, -3);
    // Only the lower limit is timed. The case with the event after 12 s covers the upper one: a
    // wait that long would receive the event and not return -3.
    EXPECT_GE(s.seconds, 10.0);
    board::expect_reports(
        s.printed,
        cap_answered(kDualBand, 1) + scan_sent() +
            Reports{"recevied event: " + kStarted, "wifi_ctrl_recv_event fail, ret=-3\n"},
        mark);
    expect_prefilled_table();
    // The capability reply came before the wait, so its effect on the flag outlasts the failed
    // scan.
    EXPECT_EQ(wifi5G_flag, 1);
    EXPECT_EQ(commands_since(commands), kNoFetch);
}

INSTANTIATE_TEST_SUITE_P(, ScanSlow,
                         testing::Values(SlowCase{"NoResultsEvent", {{"results_event", false}}},
                                         SlowCase{"ResultsEventAfterTheWait",
                                                  {{"results_delay_ms", 12000}}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ScanFlag, StaysSetOnceAReplyNamedTheFiveGigahertzMode) {
    const std::string two = reply_of({kLine1, kLine2});
    board::use_scenario(
        with(base(two),
             {{"replies", {{"GET_CAPABILITY channels", {kDualBand, kSingleBand, "FAIL\n"}}}}}));
    ASSERT_EQ(wifi_open(), 0);
    const Reports after_query =
        scan_sent() + events({kStarted}) + fetched(two, true, {kLine1, kLine2});
    // In the order of the scripted replies: dual band, single band, refusal. The second shows that
    // a reply without Mode[A] does not clear the flag, the third that a refusal does not either.
    const Reports expected[] = {cap_answered(kDualBand, 1) + after_query,
                                cap_answered(kSingleBand, 1) + after_query,
                                cap_refused() + after_query};
    for (const Reports &reports : expected) {
        const size_t mark = board::library_syslog().size();
        const Scanned s = run_scan();
        EXPECT_EQ(s.ret, 0);
        board::expect_reports(s.printed, reports, mark);
        EXPECT_EQ(wifi5G_flag, 1);
        // The table is rebuilt by each scan, so the count stays at two and does not grow over the
        // three rounds.
        expect_table(kTwoAps);
    }
    // The capability query goes out before every scan.
    EXPECT_EQ(board::daemon_commands(),
              (std::vector<std::string>{"ATTACH"} + kAllCommands + kAllCommands + kAllCommands));
}

TEST(ScanUnconnected, BothCommandsFail) {
    prefill_table();
    // Runs without wifi_open. The failed capability query does not end the call: SCAN is still
    // tried, and its failure gives the -1.
    const Scanned s = run_scan();
    EXPECT_EQ(s.ret, -1);
    board::expect_reports(
        s.printed,
        {"wifi_command - cmd = GET_CAPABILITY channels\n", not_connected("GET_CAPABILITY channels"),
         "wifi_command - get_cap_ch failed ret= -1\n", "wifi_command - cmd = SCAN\n",
         not_connected("SCAN"), "wifi_command - scan failed: "},
        0);
    expect_prefilled_table();
    EXPECT_EQ(wifi5G_flag, 0);
    // A scan does not open the radio by itself: no daemon was started.
    EXPECT_TRUE(board::daemon_events().empty());
}

} // namespace
