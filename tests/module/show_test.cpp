// Listings, encodings and the band check through the exported functions, on
// tables set through the exported sAPs and wifinum, asserted on both report
// channels; and once end to end from a real scan of a scenario.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "module/wifi_vrek.h"
#include "tests/support/board.h"

namespace {

using Reports = std::vector<std::string>;
using namespace std::string_literals;

// Takes the left list by value, so the operands keep their contents and chains such as listing +
// records + text_final(text) work. Both operands must be of type Reports, since a bare braced list
// cannot stand beside a +; hence the Reports{...} in the cases below.
Reports operator+(Reports a, const Reports &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fills the buffers before a call. It is not zero, so a stray terminator shows up as a written
// byte just as any other changed byte does.
constexpr unsigned char kPattern = 0x5a;
constexpr size_t kWorkBuffer = 2048; // what the diagnostic handler passes

// One table entry in readable form; set_table copies it into the fixed fields of sAPs.
struct Ap {
    std::string bssid;
    std::string name; // 32 characters: no terminator in the field
    int32_t sig_level;
    int32_t frequency;
};

// Bytes "ABCD": a read past an unterminated name would show them.
constexpr int32_t kTextLevel = 0x44434241;

const std::string kBssid = "0a:1b:2c:3d:4e:5f";
const Ap kLab = {kBssid, "lab", -45, 2412};
const Ap kLab5 = {kBssid, "lab-5g", -45, 5180};
// 31 characters still leave room for a terminator in the 32-byte name field, 32 do not. The last
// character of kSsid32 differs from the rest, so a listing that dropped it would not match.
const std::string kSsid31(31, 'q');
const std::string kSsid32 = std::string(31, 'r') + "s";
const Ap kLong31 = {"02:00:00:00:01:00", kSsid31, -20, 2437};
const Ap kLong32 = {"02:00:00:00:02:00", kSsid32, kTextLevel, 5745};

// Fills sAPs and sets wifinum on its own, so a test can make the count disagree with the entries:
// negative, too small or past the table. wifi5G_flag is left as it was; a test that depends on it
// sets it separately.
void set_table(const std::vector<Ap> &aps, int count) {
    // Clearing first removes what an earlier test left and supplies the terminators, because the
    // copies below write only the characters given.
    memset(sAPs, 0, sizeof sAPs);
    for (size_t i = 0; i < aps.size() && i < WIFI_MAX_APS; ++i) {
        // A bounded memcpy lets a text fill its field to the last byte with no terminator, which
        // the 32-character SSID cases need. Longer text is cut at the field's size.
        memcpy(sAPs[i].bssid, aps[i].bssid.data(),
               std::min(aps[i].bssid.size(), sizeof sAPs[i].bssid));
        memcpy(sAPs[i].name, aps[i].name.data(), std::min(aps[i].name.size(), sizeof sAPs[i].name));
        sAPs[i].sig_level = aps[i].sig_level;
        sAPs[i].frequency = aps[i].frequency;
    }
    wifinum = count;
}
void set_table(const std::vector<Ap> &aps) {
    set_table(aps, static_cast<int>(aps.size()));
}

// The type is taken as signed because the report prints it so: 4294967295 appears as -1 in the
// list cases.
std::string heading(int type) {
    return "show wifi ap info, type " + std::to_string(type) + ":\n";
}

// The listing lines of kLab by show type.
const std::map<unsigned, std::string> kLabLines = {
    {3, "lab" + std::string(29, ' ') + "    0a:1b:2c:3d:4e:5f\n"},
    {5, "lab\t0a:1b:2c:3d:4e:5f\t-45\n"},
    {6, "0a:1b:2c:3d:4e:5f\t-45\t2412\n"},
    {7, "lab\t0a:1b:2c:3d:4e:5f\t2412\n"},
    {8, "lab\t0a:1b:2c:3d:4e:5f\t2412\t-45\n"},
};
// Expected listing for a table holding only kLab. A type without an entry in kLabLines, such as 0,
// 4, 9 or 100, gives the heading and no line.
Reports lab_listing(unsigned type) {
    Reports r = {heading(static_cast<int>(type))};
    if (kLabLines.count(type) != 0) {
        r.push_back(kLabLines.at(type));
    }
    return r;
}

// Each byte is printed in hexadecimal, padded with a blank to two places, so 0x0a becomes " a" and
// two blanks follow the word BSSID. The integer reports differ: they pad with zeros and end in a
// comma.
const std::string kLabBssidReport = "BSSID  a,1b,2c,3d,4e,5f";
// The six hexadecimal pairs of kBssid as raw bytes. None of them is zero, so a plain literal holds
// them all.
const std::string kLabBytes = "\x0a\x1b\x2c\x3d\x4e\x5f";
const std::string kLabText = "lab 2412 -45 0a:1b:2c:3d:4e:5f\n";
// The last report of a type 8 call. The text already ends each line with a newline and the report
// adds one more, so an empty text gives two newlines in a row.
Reports text_final(const std::string &text) {
    return {"WiFi test, rsp wifi_info buff=\n" + text + "\n"};
}

// One call of wifi_show_result with the table it runs on and what it must leave behind. A case
// checks the return value, the reports in order and the buffer together.
struct ShowCase {
    std::string name;
    std::vector<Ap> table;
    unsigned type;
    bool buffer;
    // Bytes encoded, not counting the terminator of the type 8 text; 0 where nothing is encoded
    // and -1 for an empty table.
    int ret;
    Reports reports;
    std::string written; // the buffer's first bytes afterwards; the rest keeps the pattern
};
// Test names and failure messages show the case by its name.
[[maybe_unused]] void PrintTo(const ShowCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<ShowCase> show_cases() {
    std::vector<ShowCase> cases;
    cases.push_back({"BssidOnlyListsTheSsidTooButCarriesTheBssid",
                     {kLab},
                     3,
                     true,
                     6,
                     lab_listing(3) + Reports{kLabBssidReport},
                     kLabBytes});
    // The record is the six BSSID bytes and the level as four bytes, least significant first, ten
    // in all. -45 is 0xffffffd3 in two's complement, hence d3 ff ff ff.
    cases.push_back({"BssidRssi",
                     {kLab},
                     5,
                     true,
                     10,
                     lab_listing(5) + Reports{kLabBssidReport, "signal level d3,ff,ff,ff,"},
                     kLabBytes + "\xd3\xff\xff\xff"});
    // Records of 6 + 4 + 4 bytes follow each other without a gap, so two make 28. The frequency
    // comes before the level in the record, although the listing prints them the other way round.
    // 2412 is 0x096c and gives 6c 09 00 00; 5180 is 0x143c and gives 3c 14 00 00. The s suffix
    // keeps the zero bytes, at which a plain literal would end when turned into a string.
    cases.push_back({"BssidRssiFreqRecordsBackToBack",
                     {kLab, kLab5},
                     6,
                     true,
                     28,
                     lab_listing(6) + Reports{"0a:1b:2c:3d:4e:5f\t-45\t5180\n", kLabBssidReport,
                                              "frequency 6c,09,00,00,", "signal level d3,ff,ff,ff,",
                                              kLabBssidReport, "frequency 3c,14,00,00,",
                                              "signal level d3,ff,ff,ff,"},
                     kLabBytes + "\x6c\x09\x00\x00\xd3\xff\xff\xff"s + kLabBytes +
                         "\x3c\x14\x00\x00\xd3\xff\xff\xff"s});
    {
        // Each byte from character 3k on, up to the first non-hex character.
        const Ap odd = {" f:a0:-1:1230x7f", "odd", 0, INT32_MIN};
        // The conversions start at characters 0, 3, 6, 9, 12 and 15. " f" skips the blank and
        // gives 0f, "a0" gives a0, and "-1" gives ff as a byte. "1230x7f" stops at the x with
        // 0x1230, of which the low byte 30 is kept. "0x7f" is taken with its prefix as 7f, and the
        // final "f" gives 0f.
        cases.push_back(
            {"BssidBytesAreReadAsStrtolDoesAndIntsInTwosComplement",
             {odd},
             6,
             true,
             14,
             {heading(6), " f:a0:-1:1230x7f\t0\t-2147483648\n", "BSSID  f,a0,ff,30,7f, f",
              "frequency 00,00,00,80,", "signal level 00,00,00,00,"},
             "\x0f\xa0\xff\x30\x7f\x0f\x00\x00\x00\x80\x00\x00\x00\x00"s});
    }
    // Type 7 is listed but has no record form: the call returns 0 and, as the empty expected text
    // demands, leaves the whole buffer at the pattern.
    cases.push_back({"SsidBssidFreqHasNoEncoding", {kLab}, 7, true, 0, lab_listing(7), ""});
    cases.push_back({"CloseCodeListsTheHeadingAlone", {kLab}, 4, true, 0, lab_listing(4), ""});
    cases.push_back({"CodeBeyondTheShowTypes", {kLab}, 100, true, 0, lab_listing(100), ""});
    // Each entry is reported in two pieces, name with frequency and level with BSSID, and the
    // joined text follows once at the end. The return value counts the text alone, while the
    // expected buffer also holds the terminator.
    cases.push_back({"AllInfoText",
                     {kLab},
                     8,
                     true,
                     static_cast<int>(kLabText.size()),
                     lab_listing(8) +
                         Reports{"wifi_info=lab 2412 ", "wifi_info=-45 0a:1b:2c:3d:4e:5f\n"} +
                         text_final(kLabText),
                     kLabText + '\0'});
    // With no name the line still starts with the separating blank: 1 + 4 + 1 + 3 + 1 + 17 + 1 =
    // 28 characters.
    cases.push_back({"AllInfoEmptySsidLineBeginsWithABlank",
                     {{kBssid, "", -45, 2412}},
                     8,
                     true,
                     28, // the text without its terminator
                     {heading(8), "\t0a:1b:2c:3d:4e:5f\t2412\t-45\n", "wifi_info= 2412 ",
                      "wifi_info=-45 0a:1b:2c:3d:4e:5f\n",
                      "WiFi test, rsp wifi_info buff=\n 2412 -45 0a:1b:2c:3d:4e:5f\n\n"},
                     " 2412 -45 0a:1b:2c:3d:4e:5f\n"s + '\0'});
    {
        // The 32-character name is left out of the text only. The listing still shows it, and the
        // skip is reported in the entry's place between its neighbours' pieces. Its level prints
        // as 1145258561, the decimal value of kTextLevel.
        const std::string text = kSsid31 + " 2437 -20 02:00:00:00:01:00\n" + kLabText;
        cases.push_back({"AllInfoKeeps31CharacterSsidAndSkips32",
                         {kLong31, kLong32, kLab},
                         8,
                         true,
                         static_cast<int>(text.size()),
                         {heading(8), kSsid31 + "\t02:00:00:00:01:00\t2437\t-20\n",
                          kSsid32 + "\t02:00:00:00:02:00\t5745\t1145258561\n", kLabLines.at(8),
                          "wifi_info=" + kSsid31 + " 2437 ", "wifi_info=-20 02:00:00:00:01:00\n",
                          " ssid is invalid, skip it, ssid:" + kSsid32 + "\n",
                          "wifi_info=lab 2412 ", "wifi_info=-45 0a:1b:2c:3d:4e:5f\n",
                          "WiFi test, rsp wifi_info buff=\n" + text + "\n"},
                         text + '\0'});
    }
    {
        const Ap other = {"02:00:00:00:03:00", std::string(32, 't'), -60, 2462};
        // When every name is skipped the result is 0 and not the -1 of an empty table. The final
        // report is still made, around an empty text, and the buffer holds just a terminator.
        cases.push_back({"AllInfoEverySsidSkipped",
                         {kLong32, other},
                         8,
                         true,
                         0,
                         {heading(8), kSsid32 + "\t02:00:00:00:02:00\t5745\t1145258561\n",
                          std::string(32, 't') + "\t02:00:00:00:03:00\t2462\t-60\n",
                          " ssid is invalid, skip it, ssid:" + kSsid32 + "\n",
                          " ssid is invalid, skip it, ssid:" + std::string(32, 't') + "\n",
                          "WiFi test, rsp wifi_info buff=\n\n"},
                         std::string(1, '\0')});
    }
    {
        // Unterminated 32-character SSID in the fixed-width listing: no padding.
        cases.push_back(
            {"BssidOnlyWith32CharacterSsid",
             {kLong32},
             3,
             true,
             6,
             {heading(3), kSsid32 + "    02:00:00:00:02:00\n", "BSSID  2, 0, 0, 0, 2, 0"},
             "\x02\x00\x00\x00\x02\x00"s});
    }
    {
        // A name used as a format string would have its %s, %n and %x interpreted. Here the ten
        // characters must pass unchanged through the listing, the pieces and the buffer. The other
        // 28 characters of the line are those of the empty-name case above.
        const std::string odd = "%s%n%x\xff\x80 \\";
        cases.push_back(
            {"SsidWithFormatCharactersAndHighBytesIsText",
             {{kBssid, odd, -45, 2412}},
             8,
             true,
             static_cast<int>(odd.size() + 28),
             {heading(8), odd + "\t0a:1b:2c:3d:4e:5f\t2412\t-45\n", "wifi_info=" + odd + " 2412 ",
              "wifi_info=-45 0a:1b:2c:3d:4e:5f\n",
              "WiFi test, rsp wifi_info buff=\n" + odd + " 2412 -45 0a:1b:2c:3d:4e:5f\n\n"},
             odd + " 2412 -45 0a:1b:2c:3d:4e:5f\n" + '\0'});
    }
    // Signal levels whose bytes are below 0x10, all ones, or the sign bit
    // alone: the listing prints them signed, the records' reports as two
    // hexadecimal digits each, least significant first.
    const std::pair<const char *, int32_t> levels[] = {{"Zero", 0},
                                                       {"Nine", 9},
                                                       {"MinusOne", -1},
                                                       {"256", 256},
                                                       {"FourDistinctBytes", 0x0a0b0c0d},
                                                       {"Lowest", INT32_MIN}};
    // Each level runs through types 5, 6 and 8, so the decimal form, the raw bytes and the
    // hexadecimal report are checked against one another. For 0x0a0b0c0d the bytes are 0d 0c 0b 0a
    // and the report reads "signal level 0d,0c,0b,0a,".
    for (const auto &[tag, level] : levels) {
        const std::string dec = std::to_string(level);
        // Shifting the unsigned value brings in zeros from the left. With a negative signed level
        // the sign would fill the upper bits, and the top byte would print as more than two
        // digits.
        const auto u = static_cast<uint32_t>(level);
        std::string le;
        char hex[64];
        snprintf(hex, sizeof hex, "signal level %02x,%02x,%02x,%02x,", u & 0xff, (u >> 8) & 0xff,
                 (u >> 16) & 0xff, u >> 24);
        // Builds the expected bytes by shifting, not by copying the integer, so the expectation is
        // least significant byte first whatever the byte order of the machine running the test.
        for (int shift = 0; shift < 32; shift += 8) {
            le += static_cast<char>(u >> shift);
        }
        const Ap ap = {kBssid, "lab", level, 2412};
        cases.push_back({"SignalLevel" + std::string(tag) + "Type5",
                         {ap},
                         5,
                         true,
                         10,
                         {heading(5), "lab\t" + kBssid + "\t" + dec + "\n", kLabBssidReport, hex},
                         kLabBytes + le});
        cases.push_back({"SignalLevel" + std::string(tag) + "Type6",
                         {ap},
                         6,
                         true,
                         14,
                         {heading(6), kBssid + "\t" + dec + "\t2412\n", kLabBssidReport,
                          "frequency 6c,09,00,00,", hex},
                         kLabBytes + "\x6c\x09\x00\x00"s + le});
        const std::string text = "lab 2412 " + dec + " " + kBssid + "\n";
        cases.push_back({"SignalLevel" + std::string(tag) + "Type8",
                         {ap},
                         8,
                         true,
                         static_cast<int>(text.size()),
                         Reports{heading(8), "lab\t" + kBssid + "\t2412\t" + dec + "\n",
                                 "wifi_info=lab 2412 ", "wifi_info=" + dec + " " + kBssid + "\n"} +
                             text_final(text),
                         text + '\0'});
    }
    // Without a buffer the listing is still printed, then one complaint follows and the result is
    // 0. This also holds for types that encode nothing: type 7 with a buffer makes no such report,
    // without one it does.
    for (const unsigned type : {3U, 5U, 6U, 7U, 8U, 4U, 0U, 9U}) {
        cases.push_back({"NoBufferType" + std::to_string(type),
                         {kLab},
                         type,
                         false,
                         0,
                         lab_listing(type) + Reports{"rsp buff invalid!\n"},
                         ""});
    }
    // An empty table returns -1 with no report, not even the heading. The cases without a buffer
    // expect no complaint about it either, so the empty table has to be noticed first.
    for (const unsigned type : {3U, 5U, 6U, 7U, 8U, 4U}) {
        for (const bool buffer : {true, false}) {
            cases.push_back({"EmptyTableType" + std::to_string(type) +
                                 (buffer ? "WithBuffer" : "WithoutBuffer"),
                             {},
                             type,
                             buffer,
                             -1,
                             {},
                             ""});
        }
    }
    return cases;
}

// The table as bytes, to show that a call changed none of it.
struct Snapshot {
    std::array<unsigned char, sizeof sAPs> aps;
    int count;
    int flag;
};
// Must be taken after the table and the flag are set and before the call under test. Copying raw
// bytes also covers the entries past the count and whatever follows a terminator.
Snapshot snapshot() {
    Snapshot s{};
    memcpy(s.aps.data(), sAPs, sizeof sAPs);
    s.count = wifinum;
    s.flag = wifi5G_flag;
    return s;
}
void expect_unchanged(const Snapshot &before) {
    const Snapshot now = snapshot();
    // Compared inside EXPECT_TRUE, so a mismatch prints one short message instead of two dumps of
    // the whole table.
    EXPECT_TRUE(now.aps == before.aps) << "sAPs changed";
    EXPECT_EQ(now.count, before.count);
    EXPECT_EQ(now.flag, before.flag);
}

// Compares a buffer with `written` followed by the pattern.
void expect_buffer(const std::vector<char> &buf, const std::string &written) {
    // Has to come first: the next line reads written.size() bytes from the buffer and would run
    // past its end if the expectation were longer. A failed ASSERT leaves this helper only; the
    // calling test goes on.
    ASSERT_LE(written.size(), buf.size());
    EXPECT_EQ(std::string(buf.data(), written.size()), written);
    for (size_t i = written.size(); i < buf.size(); ++i) {
        ASSERT_EQ(static_cast<unsigned char>(buf[i]), kPattern) << "byte " << i << " was written";
    }
}

// A buffer as the contract wants it: the pattern, and an empty text for type 8.
std::vector<char> work_buffer(size_t size, unsigned type) {
    // For type 8 the size must be at least 1, since the first byte is overwritten with a
    // terminator.
    std::vector<char> buf(size, static_cast<char>(kPattern));
    if (type == WIFI_SHOW_AP_ALL_INFO) {
        buf[0] = '\0';
    }
    return buf;
}

class Show : public testing::TestWithParam<ShowCase> {};

TEST_P(Show, ListsEncodesAndReports) {
    const ShowCase &c = GetParam();
    set_table(c.table);
    std::vector<char> buf = work_buffer(kWorkBuffer, c.type);
    const std::vector<char> before = buf;
    const Snapshot table = snapshot();
    // The log's size before the call goes to expect_reports along with the printed text. It has to
    // be read ahead of the call, since the log keeps what earlier calls put there.
    const size_t mark = board::library_syslog().size();

    int ret = 0;
    const std::string printed =
        board::printed_by([&] { ret = wifi_show_result(c.type, c.buffer ? buf.data() : nullptr); });

    EXPECT_EQ(ret, c.ret);
    board::expect_reports(printed, c.reports, mark);
    if (c.buffer) {
        std::string written = c.written;
        // For an empty table the case expects nothing written, yet work_buffer has already put a
        // terminator in byte 0 for type 8. That byte is expected here, or the comparison with the
        // pattern would fail on it.
        if (c.type == WIFI_SHOW_AP_ALL_INFO && written.empty()) {
            written = std::string(1, '\0');
        }
        expect_buffer(buf, written);
    } else {
        EXPECT_EQ(buf, before);
    }
    expect_unchanged(table);
}

// GoogleTest takes the case names as test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tables, Show, testing::ValuesIn(show_cases()),
                         [](const auto &info) { return info.param.name; });

// The table does hold an entry, so only the count can make it empty: -5 must be treated like 0 and
// not turned into a large unsigned number.
TEST(ShowEmpty, NegativeCountIsAnEmptyTable) {
    set_table({kLab}, -5);
    std::vector<char> buf = work_buffer(kWorkBuffer, 6);
    const size_t mark = board::library_syslog().size();
    int ret = 0;
    const std::string printed = board::printed_by([&] { ret = wifi_show_result(6, buf.data()); });
    EXPECT_EQ(ret, -1);
    board::expect_reports(printed, {}, mark);
    expect_buffer(buf, "");
}

// Twenty entries of the largest kind, into buffers of exactly the contract's size.
struct WorstCase {
    unsigned type;
    size_t buffer_size;
    int ret;
};
[[maybe_unused]] void PrintTo(const WorstCase &c, std::ostream *os) {
    *os << "type " << c.type;
}

std::string bssid_of(int i) {
    char text[32];
    snprintf(text, sizeof text, "0a:1b:2c:3d:4e:%02x", i);
    return text;
}

class ShowTwenty : public testing::TestWithParam<WorstCase> {};

// The loop builds three expectations side by side: listing lines, record reports and raw bytes.
// They are kept apart because the whole listing is printed before the first record is reported.
TEST_P(ShowTwenty, RecordsFillTheirBuffer) {
    const WorstCase &c = GetParam();
    std::vector<Ap> table;
    Reports listing = {heading(static_cast<int>(c.type))};
    Reports records;
    std::string bytes;
    for (int i = 0; i < WIFI_MAX_APS; ++i) {
        const std::string name = "ap" + std::to_string(i);
        table.push_back({bssid_of(i), name, -45, 5180});
        char bssid_report[64];
        // The width without a zero flag pads with a blank: entry 5 ends in " 5" and entry 19 in
        // "13", while bssid_of writes the same numbers as "05" and "13".
        snprintf(bssid_report, sizeof bssid_report, "BSSID  a,1b,2c,3d,4e,%2x", i);
        records.push_back(bssid_report);
        // The s suffix makes this a string append; a plain literal plus a char would move a
        // pointer instead. It also lets entry 0 add its zero byte.
        bytes += "\x0a\x1b\x2c\x3d\x4e"s + static_cast<char>(i);
        switch (c.type) {
        case 3:
            listing.push_back(name + std::string(32 - name.size(), ' ') + "    " + bssid_of(i) +
                              "\n");
            break;
        case 5:
            listing.push_back(name + "\t" + bssid_of(i) + "\t-45\n");
            records.push_back("signal level d3,ff,ff,ff,");
            bytes += "\xd3\xff\xff\xff";
            break;
        default:
            listing.push_back(bssid_of(i) + "\t-45\t5180\n");
            records.push_back("frequency 3c,14,00,00,");
            records.push_back("signal level d3,ff,ff,ff,");
            bytes += "\x3c\x14\x00\x00\xd3\xff\xff\xff"s;
            break;
        }
    }
    // A count past the table's size is taken as the table's size.
    set_table(table, 25);
    std::vector<char> buf = work_buffer(c.buffer_size, c.type);
    const size_t mark = board::library_syslog().size();
    int ret = 0;
    const std::string printed =
        board::printed_by([&] { ret = wifi_show_result(c.type, buf.data()); });
    EXPECT_EQ(ret, c.ret);
    // Buffer and records have the same length, so this compares every byte: no pattern may remain,
    // and there is no room for a terminator after the records.
    EXPECT_EQ(std::string(buf.data(), buf.size()), bytes);
    board::expect_reports(printed, listing + records, mark);
}

INSTANTIATE_TEST_SUITE_P(Types, ShowTwenty,
                         testing::Values(WorstCase{3, 120, 120}, WorstCase{5, 200, 200},
                                         WorstCase{6, 280, 280}),
                         [](const auto &info) { return "Type" + std::to_string(info.param.type); });

// Each field has its longest accepted form: a 31-character name, a 31-character BSSID and
// INT32_MIN, which takes 11 characters. A line is 31 + 1 + 11 + 1 + 11 + 1 + 31 + 1 = 88
// characters; twenty make 1760, and the terminator brings the buffer to 1761.
TEST(ShowTwentyText, LongestLinesFit1761Bytes) {
    const std::string bssid(31, 'b');
    const std::string name(31, 'n');
    std::vector<Ap> table;
    Reports reports = {heading(8)};
    Reports pieces;
    std::string text;
    for (int i = 0; i < WIFI_MAX_APS; ++i) {
        table.push_back({bssid, name, INT32_MIN, INT32_MIN});
        reports.push_back(name + "\t" + bssid + "\t-2147483648\t-2147483648\n");
        const std::string first = name + " -2147483648 ";
        const std::string second = "-2147483648 " + bssid + "\n";
        pieces.push_back("wifi_info=" + first);
        pieces.push_back("wifi_info=" + second);
        text += first + second;
    }
    // Confirms that the generated text really has the worst-case length, so a change to the table
    // or the line format cannot quietly weaken the test.
    ASSERT_EQ(text.size(), 1760U);
    set_table(table);
    std::vector<char> buf = work_buffer(1761, 8);
    const size_t mark = board::library_syslog().size();
    int ret = 0;
    const std::string printed = board::printed_by([&] { ret = wifi_show_result(8, buf.data()); });
    EXPECT_EQ(ret, 1760);
    EXPECT_EQ(std::string(buf.data(), buf.size()), text + '\0');
    board::expect_reports(printed, reports + pieces + text_final(text), mark);
}

// multiple_show_result on its own: it lists `num` entries whatever wifinum says.
struct ListCase {
    std::string name;
    unsigned type;
    unsigned num;
    Reports reports;
};
[[maybe_unused]] void PrintTo(const ListCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<ListCase> list_cases() {
    std::vector<ListCase> cases;
    // Unlike wifi_show_result with an empty table, this function prints its heading first and then
    // the error.
    cases.push_back(
        {"NoEntriesIsAnError", 3, 0, {heading(3), "scan wifi ap result error wifi number!\n"}});
    cases.push_back({"NumberGivenNotTheCount", 5, 1, lab_listing(5)});
    // The heading shows the type as -1, and since no listing belongs to it, no lines follow
    // although two entries are asked for.
    cases.push_back({"TypeShownAsSigned", 4294967295U, 2, {heading(-1)}});
    {
        // Asking for 40 must stop at the table's end. The expected lines alternate in the same way
        // as the entries that the test puts into the table.
        Reports r = {heading(7)};
        for (int i = 0; i < WIFI_MAX_APS; ++i) {
            r.push_back(i % 2 == 0 ? kLabLines.at(7) : "lab-5g\t0a:1b:2c:3d:4e:5f\t5180\n");
        }
        cases.push_back({"NumberPastTheTableListsTwenty", 7, 40, r});
    }
    return cases;
}

class List : public testing::TestWithParam<ListCase> {};

TEST_P(List, PrintsHeadingAndLines) {
    const ListCase &c = GetParam();
    std::vector<Ap> table;
    for (int i = 0; i < WIFI_MAX_APS; ++i) {
        // Neighbouring entries differ in name and frequency, so listing one of them twice or in
        // the wrong order would show.
        table.push_back(i % 2 == 0 ? kLab : kLab5);
    }
    set_table(table, 0);
    const Snapshot before = snapshot();
    const size_t mark = board::library_syslog().size();
    const std::string printed = board::printed_by([&] { multiple_show_result(c.type, c.num); });
    board::expect_reports(printed, c.reports, mark);
    expect_unchanged(before);
}

INSTANTIATE_TEST_SUITE_P(Numbers, List, testing::ValuesIn(list_cases()),
                         [](const auto &info) { return info.param.name; });

// One call of wifi_ap_type_check: the frequencies, count and flag it sees, then the result, the
// verdict and the two totals it must report.
struct BandCase {
    std::string name;
    std::vector<int32_t> frequencies;
    int count; // wifinum; the entries past it hold 5180
    int flag;
    int ret;
    Reports verdict; // between the heading and the counts
    int five;
    int two;
};
[[maybe_unused]] void PrintTo(const BandCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string k5gFailed = "wifi type 5G check failed\n";
const std::string k24gFailed = "wifi type 2.4G check failed\n";

std::vector<BandCase> band_cases() {
    // Above 4000 counts as 5 GHz, the rest as 2.4 GHz. A non-zero flag demands at least one 5 GHz
    // entry, and this is judged first; a 2.4 GHz entry is needed with or without the flag. No case
    // expects more than one verdict. With {2412} and a count of 1000, the count is cut to twenty:
    // one entry at 2.4 GHz and 19 fillers at 5180, so the check passes without the flag.
    return {
        {"TwoPointFourOnlyWithoutFlagPasses", {2412, 2437}, 2, 0, 0, {}, 0, 2},
        {"FiveOnlyWithoutFlagFails", {5180, 5745}, 2, 0, -1, {k24gFailed}, 2, 0},
        {"TwoPointFourOnlyWithFlagFails", {2412, 2437}, 2, 1, -1, {k5gFailed}, 0, 2},
        {"FiveOnlyWithFlagFailsOnTwoPointFour", {5180}, 1, 1, -1, {k24gFailed}, 1, 0},
        {"BothBandsWithFlagPass", {2412, 5180, 2437}, 3, 1, 0, {}, 1, 2},
        {"AnyNonZeroFlagCounts", {2412}, 1, 7, -1, {k5gFailed}, 0, 1},
        {"At4000IsTwoPointFour", {4000}, 1, 0, 0, {}, 0, 1},
        {"At4001IsFive", {4001}, 1, 0, -1, {k24gFailed}, 1, 0},
        {"4000And4001WithFlagPass", {4001, 4000}, 2, 1, 0, {}, 1, 1},
        {"EmptyTableWithFlagFailsOnFive", {}, 0, 1, -1, {k5gFailed}, 0, 0},
        {"EmptyTableWithoutFlagFailsOnTwoPointFour", {}, 0, 0, -1, {k24gFailed}, 0, 0},
        {"EntriesPastTheCountAreNotCounted", {2412}, 1, 1, -1, {k5gFailed}, 0, 1},
        {"CountPastTheTableCountsTwenty", {2412}, 1000, 0, 0, {}, 19, 1},
        {"NegativeCountIsEmpty", {2412}, -1, 0, -1, {k24gFailed}, 0, 0},
        // Everything up to 4000 is 2.4 GHz: no lower bound, negatives included.
        {"At2400IsTwoPointFour", {2400}, 1, 0, 0, {}, 0, 1},
        {"At2399IsTwoPointFour", {2399}, 1, 0, 0, {}, 0, 1},
        {"At2401IsTwoPointFour", {2401}, 1, 0, 0, {}, 0, 1},
        {"ZeroAndNegativesAreTwoPointFour", {0, -1, INT32_MIN}, 3, 0, 0, {}, 0, 3},
        {"LowestAndHighestWithFlagPass", {INT32_MIN, INT32_MAX}, 2, 1, 0, {}, 1, 1},
        {"At3999And4000WithFlagFailOnFive", {3999, 4000}, 2, 1, -1, {k5gFailed}, 0, 2},
        {"At4001AndAboveWithoutFlagFailOnTwoPointFour",
         {4001, INT32_MAX},
         2,
         0,
         -1,
         {k24gFailed},
         2,
         0},
        // Neither band seen with the flag set: the 5 GHz verdict comes first
        // and is the only one.
        {"NegativeCountWithFlagFailsOnFive", {2412}, -3, 1, -1, {k5gFailed}, 0, 0},
        {"ZeroCountOverTwoPointFourEntriesWithFlagFailsOnFive",
         {2412, 2437},
         0,
         1,
         -1,
         {k5gFailed},
         0,
         0},
    };
}

class BandCheck : public testing::TestWithParam<BandCase> {};

TEST_P(BandCheck, JudgesTheBandsSeen) {
    const BandCase &c = GetParam();
    std::vector<Ap> table;
    for (int i = 0; i < WIFI_MAX_APS; ++i) {
        const size_t k = static_cast<size_t>(i);
        // The filler is a 5 GHz value on purpose. Reading past the count would raise that total
        // and could turn an expected failure into a pass, as with {2412}, count 1 and the flag
        // set.
        table.push_back({kBssid, "ap", -50, k < c.frequencies.size() ? c.frequencies[k] : 5180});
    }
    set_table(table, c.count);
    // Set before the snapshot, so expect_unchanged compares against this case's flag and not one
    // left by an earlier test.
    wifi5G_flag = c.flag;
    const Snapshot before = snapshot();
    const size_t mark = board::library_syslog().size();
    int ret = 0;
    const std::string printed = board::printed_by([&] { ret = wifi_ap_type_check(); });
    EXPECT_EQ(ret, c.ret);
    // The totals are reported last, after a failed verdict as well as after a pass.
    board::expect_reports(
        printed,
        Reports{"check wifi ap type:\nwifi5G_flag=" + std::to_string(c.flag) + "\n"} + c.verdict +
            Reports{"wifi5g_num=" + std::to_string(c.five) +
                    ", wifi2g_num=" + std::to_string(c.two) + "\n"},
        mark);
    expect_unchanged(before);
}

INSTANTIATE_TEST_SUITE_P(Tables, BandCheck, testing::ValuesIn(band_cases()),
                         [](const auto &info) { return info.param.name; });

// From a real scan of the bundled dual-band scenario to the records, the text
// and the verdict the service would send.
TEST(ShowAfterScan, DualBandScenario) {
    // Chosen before wifi_open and the scan, which then fill the table, the count and the flag that
    // the other tests set by hand.
    board::use_scenario("dual_band");
    ASSERT_EQ(wifi_open(), 0);
    board::printed_by([] { EXPECT_EQ(wifi_scanAP(), 0); });
    // The count and flag are asserted because everything below is written for these four entries;
    // with another table the later comparisons would only add noise.
    ASSERT_EQ(wifinum, 4);
    ASSERT_EQ(wifi5G_flag, 1);

    std::vector<char> records = work_buffer(kWorkBuffer, 6);
    size_t mark = board::library_syslog().size();
    int ret = 0;
    std::string printed = board::printed_by([&] { ret = wifi_show_result(6, records.data()); });
    EXPECT_EQ(ret, 56);
    // Four records of 14 bytes make the 56 returned. In the third, 2437 is 0x0985 and gives 85 09
    // 00 00, and -48 gives d0 ff ff ff. The suffix on the last piece applies to the whole joined
    // literal, so the zero bytes in the earlier pieces are kept too.
    expect_buffer(records, "\x02\x00\x00\x00\x01\x00\x6c\x09\x00\x00\xec\xff\xff\xff"
                           "\x02\x00\x00\x00\x02\x00\x3c\x14\x00\x00\xe5\xff\xff\xff"
                           "\x02\x00\x00\x00\x03\x00\x85\x09\x00\x00\xd0\xff\xff\xff"
                           "\x02\x00\x00\x00\x04\x00\x71\x16\x00\x00\xc3\xff\xff\xff"s);
    board::expect_reports(
        printed,
        {heading(6), "02:00:00:00:01:00\t-20\t2412\n", "02:00:00:00:02:00\t-27\t5180\n",
         "02:00:00:00:03:00\t-48\t2437\n", "02:00:00:00:04:00\t-61\t5745\n",
         "BSSID  2, 0, 0, 0, 1, 0", "frequency 6c,09,00,00,", "signal level ec,ff,ff,ff,",
         "BSSID  2, 0, 0, 0, 2, 0", "frequency 3c,14,00,00,", "signal level e5,ff,ff,ff,",
         "BSSID  2, 0, 0, 0, 3, 0", "frequency 85,09,00,00,", "signal level d0,ff,ff,ff,",
         "BSSID  2, 0, 0, 0, 4, 0", "frequency 71,16,00,00,", "signal level c3,ff,ff,ff,"},
        mark);

    const std::string text = "bench-24 2412 -20 02:00:00:00:01:00\n"
                             "bench-5g 5180 -27 02:00:00:00:02:00\n"
                             "lab-2g 2437 -48 02:00:00:00:03:00\n"
                             "lab-5g 5745 -61 02:00:00:00:04:00\n";
    std::vector<char> info = work_buffer(kWorkBuffer, 8);
    // Read again before each call, because the log has grown by the reports of the one before.
    mark = board::library_syslog().size();
    printed = board::printed_by([&] { ret = wifi_show_result(8, info.data()); });
    EXPECT_EQ(ret, static_cast<int>(text.size()));
    expect_buffer(info, text + '\0');
    board::expect_reports(
        printed,
        {heading(8), "bench-24\t02:00:00:00:01:00\t2412\t-20\n",
         "bench-5g\t02:00:00:00:02:00\t5180\t-27\n", "lab-2g\t02:00:00:00:03:00\t2437\t-48\n",
         "lab-5g\t02:00:00:00:04:00\t5745\t-61\n", "wifi_info=bench-24 2412 ",
         "wifi_info=-20 02:00:00:00:01:00\n", "wifi_info=bench-5g 5180 ",
         "wifi_info=-27 02:00:00:00:02:00\n", "wifi_info=lab-2g 2437 ",
         "wifi_info=-48 02:00:00:00:03:00\n", "wifi_info=lab-5g 5745 ",
         "wifi_info=-61 02:00:00:00:04:00\n", "WiFi test, rsp wifi_info buff=\n" + text + "\n"},
        mark);

    mark = board::library_syslog().size();
    printed = board::printed_by([&] { ret = wifi_ap_type_check(); });
    EXPECT_EQ(ret, 0);
    // The scan found two networks in each band and set the flag, so both demands are met and no
    // verdict stands between the heading and the totals.
    board::expect_reports(
        printed, {"check wifi ap type:\nwifi5G_flag=1\n", "wifi5g_num=2, wifi2g_num=2\n"}, mark);
    EXPECT_EQ(wifi_close(), 0);
}

} // namespace
