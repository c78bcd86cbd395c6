// The cores of the scan results on their own: reply lines into rows, rows into
// access-point records. No daemon; the rows and records are the test's own.
#include "module/ap_table.h"

#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace {

// The tests feed reply text to the row splitter and rows to the record parser, each without the
// other, so a failure points at one step. Case tables hold the input with the exact result, and
// the parameterised tests compare stored bytes, returned counts and printed reports. Storage is
// prefilled with a nonzero pattern, which separates cleared bytes from untouched ones. Two plain
// tests cover a smaller row array and a whole table.
constexpr char kHeader[] = "bssid / frequency / signal level / flags / ssid\n";
// The number 20 in this text is fixed: it is expected unchanged even when only three rows are
// given.
constexpr char kHeaderReport[] =
    "The top 20 WiFi APs info:\nbssid /\tfrequency /\tsignal-level /\tflags /\tssid\n";
constexpr char kPattern = '\x5a';

// Every line differs in BSSID, signal and name, so swapped or repeated rows are noticed. The BSSID
// uses hexadecimal and the rest decimal: line(10) has 0a, -40 and ap10.
std::string line(int i) {
    char text[64];
    snprintf(text, sizeof text, "02:00:00:00:%02x:00\t2412\t-%d\t[ESS]\tap%d", i, 30 + i, i);
    return text;
}

std::string row_report(int i, const std::string &text) {
    return "wifiinfo[" + std::to_string(i) + "]=" + text + "\n";
}

// Each case states the whole outcome: the length of `rows` is also the expected return value, and
// the flag says whether the header report is printed.
struct StoreCase {
    const char *name;
    std::string reply;
    std::vector<std::string> rows; // what each stored row must read
    bool header_reported;
};
// Test names and failure messages show the case by its name.
[[maybe_unused]] void PrintTo(const StoreCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<StoreCase> store_cases() {
    std::vector<StoreCase> cases;
    cases.push_back({"EmptyReplyStoresNothingAndSaysNothing", "", {}, false});
    // Newlines alone contain no line, so there is no header to report.
    cases.push_back({"OnlyNewlinesCountAsEmpty", "\n\n\n", {}, false});
    cases.push_back({"HeaderOnly", kHeader, {}, true});
    // The header is dropped by position and not by its words, so a reply of OK loses that line and
    // keeps the next.
    cases.push_back({"AnyFirstLineIsTheHeader", "OK\n" + line(1) + "\n", {line(1)}, true});
    cases.push_back({"TwoLines",
                     std::string(kHeader) + line(0) + "\n" + line(1) + "\n",
                     {line(0), line(1)},
                     true});
    // The header is the first line that is not empty, not simply whatever precedes the first
    // newline.
    cases.push_back({"LeadingNewlinesSkippedBeforeTheHeader",
                     "\n\n" + std::string(kHeader) + line(0) + "\n",
                     {line(0)},
                     true});
    cases.push_back({"BlankLinesBetweenAreSkipped",
                     std::string(kHeader) + "\n\n" + line(0) + "\n\n\n" + line(1) + "\n\n",
                     {line(0), line(1)},
                     true});
    // A reply may be cut off in the middle of a line; the piece is stored as it stands and left
    // for the record parser to deal with.
    cases.push_back({"LastLineWithoutNewlineIsStored",
                     std::string(kHeader) + line(0) + "\n02:00:00:00:09:00\t24",
                     {line(0), "02:00:00:00:09:00\t24"},
                     true});
    {
        // Five lines more than the table holds: the surplus is neither stored nor counted, and no
        // report is expected for it.
        StoreCase c{"TwentyFiveLinesKeepTheFirstTwenty", kHeader, {}, true};
        for (int i = 0; i < 25; ++i) {
            c.reply += line(i) + "\n";
            if (i < 20) {
                c.rows.push_back(line(i));
            }
        }
        cases.push_back(c);
    }
    // 255 characters and a terminator are the most a row can hold, so this length must survive
    // uncut.
    cases.push_back({"LineOf255CharactersStoredWhole",
                     std::string(kHeader) + std::string(255, 'a') + "\n",
                     {std::string(255, 'a')},
                     true});
    // The c is character 256, the first to be dropped.
    cases.push_back({"LineOf256CharactersKeepsFirst255",
                     std::string(kHeader) + std::string(255, 'b') + "c\n",
                     {std::string(255, 'b')},
                     true});
    // 200 d and 55 e make 255. The other 45 e must vanish and not turn up as a row of their own,
    // which the line after it would reveal.
    cases.push_back({"LineOf300CharactersKeepsFirst255",
                     std::string(kHeader) + std::string(200, 'd') + std::string(100, 'e') + "\n" +
                         line(1) + "\n",
                     {std::string(200, 'd') + std::string(55, 'e'), line(1)},
                     true});
    return cases;
}

class StoreResultLines : public testing::TestWithParam<StoreCase> {};

TEST_P(StoreResultLines, StoresTheLinesAfterTheHeader) {
    const StoreCase &c = GetParam();
    std::array<ap_table::row, WIFI_MAX_APS> rows;
    memset(rows.data(), kPattern, sizeof rows);
    // The parser is given a writable copy with its own terminator, so the shared case data cannot
    // be changed by the call.
    std::vector<char> text(c.reply.begin(), c.reply.end());
    text.push_back('\0');

    board::CapturedStdout out;
    const int stored = ap_table::store_result_lines(text.data(), rows);
    // The output is fetched before any assertion, because a failing ASSERT leaves the test at
    // once.
    const std::string printed = out.text();

    ASSERT_EQ(stored, static_cast<int>(c.rows.size()));
    std::string expected_out = c.header_reported ? kHeaderReport : "";
    for (size_t i = 0; i < rows.size(); ++i) {
        const char *row = rows[i];
        if (i < c.rows.size()) {
            const std::string &want = c.rows[i];
            EXPECT_EQ(std::string(row, strnlen(row, ap_table::row_size)), want) << "row " << i;
            // Everything behind the text must be zero up to the end of the row; a single
            // terminator would leave the pattern showing.
            for (size_t k = want.size(); k < ap_table::row_size; ++k) {
                ASSERT_EQ(row[k], '\0') << "row " << i << " byte " << k;
            }
            expected_out += row_report(static_cast<int>(i), want);
        } else {
            // Rows beyond the count belong to the caller and must keep their earlier bytes.
            for (size_t k = 0; k < ap_table::row_size; ++k) {
                ASSERT_EQ(row[k], kPattern) << "unused row " << i << " byte " << k;
            }
        }
    }
    // One comparison of the whole output checks wording, order and the absence of extra lines
    // together.
    EXPECT_EQ(printed, expected_out);
}

INSTANTIATE_TEST_SUITE_P(Replies, StoreResultLines, testing::ValuesIn(store_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The limit must come from the span passed in, not from the table size: five lines offered to
// three rows give 3.
TEST(StoreResultLinesCapacity, StopsAtTheRowsGiven) {
    std::array<ap_table::row, 3> rows;
    memset(rows.data(), kPattern, sizeof rows);
    std::string reply = kHeader;
    for (int i = 0; i < 5; ++i) {
        reply += line(i) + "\n";
    }
    board::CapturedStdout out;
    EXPECT_EQ(ap_table::store_result_lines(reply.data(), rows), 3);
    EXPECT_EQ(out.text(), kHeaderReport + row_report(0, line(0)) + row_report(1, line(1)) +
                              row_report(2, line(2)));
    EXPECT_STREQ(rows[2], line(2).c_str());
}

// The last two members are in the record's order, signal before frequency, while a row has
// frequency first; mind this when adding cases.
struct ParseCase {
    const char *name;
    std::string row;
    std::string bssid; // the field's bytes up to the first zero
    std::string ssid;  // up to 32 bytes; 32 means no terminator
    int32_t sig_level;
    int32_t frequency;
};
// Test names and failure messages show the case by its name.
[[maybe_unused]] void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << c.name;
}

// Runs of tabs count as one separator, so with empty flags the SSID slides into the flags position
// and the name stays empty. Numbers are read in base 10 up to the first other character: "
// 0002412MHz" gives 2412 and "-0045" gives -45. The two text fields are cut differently, the BSSID
// to 31 characters so that it stays terminated, the SSID to the full 32.
const ParseCase kParseCases[] = {
    {"FullLine", "0a:1b:2c:3d:4e:5f\t2412\t-45\t[WPA2-PSK-CCMP][ESS]\tlab", "0a:1b:2c:3d:4e:5f",
     "lab", -45, 2412},
    {"FiveGigahertz", "02:00:00:00:02:00\t5180\t-27\t[ESS]\tbench-5g", "02:00:00:00:02:00",
     "bench-5g", -27, 5180},
    {"EmptySsidAfterTheFlags", "02:00:00:00:01:00\t2412\t-20\t[ESS]\t", "02:00:00:00:01:00", "",
     -20, 2412},
    {"EmptyFlagsMoveTheSsidToField4", "02:00:00:00:01:00\t2437\t-50\t\tlab", "02:00:00:00:01:00",
     "", -50, 2437},
    {"LeadingTabsSkipped", "\t\t02:00:00:00:01:00\t2462\t-60\t[ESS]\tx", "02:00:00:00:01:00", "x",
     -60, 2462},
    {"FieldsAfterTheSsidIgnored", "02:00:00:00:01:00\t2412\t-20\t[ESS]\tlab\textra\tmore",
     "02:00:00:00:01:00", "lab", -20, 2412},
    {"MissingFieldsStayZero", "02:00:00:00:01:00\t2412", "02:00:00:00:01:00", "", 0, 2412},
    {"BssidOnly", "02:00:00:00:01:00", "02:00:00:00:01:00", "", 0, 0},
    {"Ssid31Whole", "b\t1\t2\t[ESS]\t" + std::string(31, 's'), "b", std::string(31, 's'), 2, 1},
    {"Ssid32FillsTheField", "b\t1\t2\t[ESS]\t" + std::string(32, 't'), "b", std::string(32, 't'), 2,
     1},
    {"Ssid40KeepsFirst32", "b\t1\t2\t[ESS]\t" + std::string(32, 'u') + "vvvvvvvv", "b",
     std::string(32, 'u'), 2, 1},
    {"Bssid40CutTo31", std::string(31, 'c') + "ddddddddd\t2412\t-1\t[ESS]\tn", std::string(31, 'c'),
     "n", -1, 2412},
    {"NumbersReadAsStrtolBase10", "b\t 0002412MHz\t+7\t[ESS]\tn", "b", "n", 7, 2412},
    {"NumberWithoutDigitsIsZero", "b\tabc\t-\t[ESS]\tn", "b", "n", 0, 0},
    {"NegativeFrequencyKept", "b\t-5\t-0045\t[ESS]\tn", "b", "n", -45, -5},
};

class ParseRows : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRows, FillsTheRecordFromTheFields) {
    const ParseCase &c = GetParam();
    // The row starts zeroed, so the text copied below ends in a terminator; the length assertion
    // makes sure that at least one zero is left.
    std::array<ap_table::row, 1> rows{};
    ASSERT_LT(c.row.size(), ap_table::row_size);
    memcpy(rows[0], c.row.data(), c.row.size());
    // There is one record more than there are rows, prefilled with 0xab, to see whether the spare
    // one is cleared.
    std::array<wifi_ap_t, 2> aps;
    memset(aps.data(), 0xab, sizeof aps);

    ap_table::parse_rows(rows, aps);

    // The expected record is built from zeros, so comparing complete fields also checks the
    // padding.
    wifi_ap_t want{};
    memcpy(want.bssid, c.bssid.data(), c.bssid.size());
    memcpy(want.name, c.ssid.data(), c.ssid.size());
    want.sig_level = c.sig_level;
    want.frequency = c.frequency;
    const wifi_ap_t &got = aps[0];
    // The explicit size makes the strings span the whole field, zeros included, and avoids looking
    // for a terminator that a 32-character name lacks.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.bssid), sizeof got.bssid),
              std::string(reinterpret_cast<const char *>(want.bssid), sizeof want.bssid));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.name), sizeof got.name),
              std::string(reinterpret_cast<const char *>(want.name), sizeof want.name));
    EXPECT_EQ(got.sig_level, want.sig_level);
    EXPECT_EQ(got.frequency, want.frequency);
    const wifi_ap_t zero{};
    // The spare record is compared as raw memory, so its integers and text must all be zero.
    EXPECT_EQ(memcmp(&aps[1], &zero, sizeof zero), 0) << "record without a row is zeroed";
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseRows, testing::ValuesIn(kParseCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ParseRowsTable, ZeroesEveryRecordAndKeepsTheRowOrder) {
    std::array<ap_table::row, WIFI_MAX_APS> rows;
    // The pattern contains neither a tab nor a terminator, so reading an unused row would run on
    // beyond it.
    memset(rows.data(), kPattern, sizeof rows); // unused rows are never read
    snprintf(rows[0], sizeof rows[0], "%s", "02:00:00:00:01:00\t2412\t-20\t[ESS]\tfirst");
    snprintf(rows[1], sizeof rows[1], "%s", "02:00:00:00:02:00\t5180\t-27\t[ESS]\tsecond");
    std::array<wifi_ap_t, WIFI_MAX_APS> aps;
    memset(aps.data(), 0xab, sizeof aps);

    // The span given here is the only thing that tells the parser how many rows are valid.
    ap_table::parse_rows(std::span(rows).first(2), aps);

    EXPECT_STREQ(reinterpret_cast<const char *>(aps[0].name), "first");
    EXPECT_EQ(aps[0].frequency, 2412);
    EXPECT_STREQ(reinterpret_cast<const char *>(aps[1].name), "second");
    EXPECT_EQ(aps[1].frequency, 5180);
    const wifi_ap_t zero{};
    // The 18 records without a row must lose their 0xab bytes, so that entries from an earlier
    // scan cannot linger in the table.
    for (size_t i = 2; i < aps.size(); ++i) {
        EXPECT_EQ(memcmp(&aps[i], &zero, sizeof zero), 0) << "record " << i;
    }
}

} // namespace
