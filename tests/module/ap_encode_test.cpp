// The show-layout core on its own: BSSID bytes, records and text on buffers
// the test owns, with their bounds. No board; standard output only.
#include "module/ap_encode.h"

#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace {

// These tests hand the encoding core small entries and buffers of chosen sizes and compare the
// return value, every buffer byte and the printed text. Helper functions prefill or copy the
// buffer, capture standard output around the call and return all three in one Outcome. Sizes come
// in pairs, one byte too small and exactly enough, to pin the limits. The pattern is nonzero, so a
// byte left alone differs from a written zero.
constexpr char kPattern = '\x5a';

wifi_ap_t entry(const std::string &bssid, const std::string &name, int32_t sig_level,
                int32_t frequency) {
    wifi_ap_t ap{};
    // Text longer than the field is cut, and text of exactly 32 characters leaves no terminator,
    // which several cases depend on; shorter text ends in the zeros from the initialiser.
    memcpy(ap.bssid, bssid.data(), std::min(bssid.size(), sizeof ap.bssid));
    memcpy(ap.name, name.data(), std::min(name.size(), sizeof ap.name));
    ap.sig_level = sig_level;
    ap.frequency = frequency;
    return ap;
}

struct BssidCase {
    const char *name;
    std::string bssid; // 32 characters: no terminator in the field
    std::array<uint8_t, 6> bytes;
};
// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
[[maybe_unused]] void PrintTo(const BssidCase &c, std::ostream *os) {
    *os << c.name;
}

// Byte k is read from offset 3 * k, whether or not a colon stands before it. In " f:a0:-1:1230x7f"
// the group at 9 reads 1230 and keeps its low byte 0x30, the one at 12 reads 0x7f, and the one at
// 15 reads the final f. The group at 6 reads -1, whose low byte is 0xff.
const BssidCase kBssidCases[] = {
    {"LowerCase", "0a:1b:2c:3d:4e:5f", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
    {"UpperCase", "0A:1B:2C:3D:4E:5F", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
    {"Empty", "", {0, 0, 0, 0, 0, 0}},
    {"PastTheEndGivesZero", "0a:1b", {0x0a, 0x1b, 0, 0, 0, 0}},
    {"LastGroupOneDigit", "0a:1b:2c:3d:4e:5", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x05}},
    {"LastGroupJustPastTheEnd", "0a:1b:2c:3d:4e:", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0}},
    {"StopsAtTheFirstNonHexCharacter", "zz:1g:g1:--:  :", {0, 0x01, 0, 0, 0, 0}},
    // As strtol: a blank skipped, a sign, a 0x prefix, digits on past the group.
    {"ReadAsStrtolDoes", " f:a0:-1:1230x7f", {0x0f, 0xa0, 0xff, 0x30, 0x7f, 0x0f}},
    {"OverflowSaturates", std::string(30, 'f'), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    // The 32nd byte would turn the last group's run of zeros into 0x0f.
    {"UnterminatedFieldReadTo31", std::string(31, '0') + "f", {0, 0, 0, 0, 0, 0}},
};

class BssidBytes : public testing::TestWithParam<BssidCase> {};

TEST_P(BssidBytes, AsTheRecordsCarryThem) {
    const BssidCase &c = GetParam();
    const wifi_ap_t ap = entry(c.bssid, "", 0, 0);
    for (size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(ap_encode::bssid_byte(ap, k), c.bytes[k]) << "byte " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, BssidBytes, testing::ValuesIn(kBssidCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RecordSize, PerShowType) {
    // A record is six BSSID bytes plus four for each integer it carries, hence 6, 10 and 14. Every
    // other type gives 0, which callers must test before dividing by it.
    static const struct {
        unsigned type;
        size_t size;
    } cases[] = {{3, 6}, {5, 10}, {6, 14}, {7, 0}, {8, 0}, {4, 0}, {0, 0}, {9, 0}, {1000, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(ap_encode::record_size(c.type), c.size) << "type " << c.type;
    }
}

// The second entry has an empty name on purpose: it is terminated, so the entry still counts and
// gets a text line.
const std::array<wifi_ap_t, 2> kTwo = {entry("0a:1b:2c:3d:4e:5f", "lab", -45, 2412),
                                       entry("02:00:00:00:02:00", "", -27, 5180)};

// What a call wrote into a buffer of `size` bytes prefilled with the pattern,
// and what it printed.
struct Outcome {
    int ret;
    std::string bytes;
    std::string printed;
};

Outcome records_into(unsigned type, size_t size) {
    std::vector<unsigned char> out(size, kPattern);
    // Capture begins before the call, so a refusal that prints something is noticed as well.
    board::CapturedStdout captured;
    Outcome o{};
    o.ret = ap_encode::encode_records(type, kTwo, out);
    o.printed = captured.text();
    o.bytes.assign(out.begin(), out.end());
    return o;
}

TEST(EncodeRecords, NeedRoomForEveryRecord) {
    // Two records of 14 bytes need 28, so 27 must be refused as a whole, without writing the first
    // record that would fit.
    const Outcome short_by_one = records_into(6, 27);
    EXPECT_EQ(short_by_one.ret, -1);
    EXPECT_EQ(short_by_one.bytes, std::string(27, kPattern));
    EXPECT_EQ(short_by_one.printed, "");

    const Outcome exact = records_into(6, 28);
    EXPECT_EQ(exact.ret, 28);
    // The explicit length 28 is needed because the expected bytes contain zeros. 2412 is 0x096c,
    // stored as 6c 09 00 00, and -45 is stored as d3 ff ff ff.
    EXPECT_EQ(exact.bytes, std::string("\x0a\x1b\x2c\x3d\x4e\x5f\x6c\x09\x00\x00\xd3\xff\xff\xff"
                                       "\x02\x00\x00\x00\x02\x00\x3c\x14\x00\x00\xe5\xff\xff\xff",
                                       28));
}

TEST(EncodeRecords, TypesWithoutRecordsWriteNothing) {
    for (const unsigned type : {0U, 4U, 7U, 8U, 9U}) {
        // 280 bytes would hold two records of any size, so -1 here can only come from the type.
        const Outcome o = records_into(type, 280);
        EXPECT_EQ(o.ret, -1) << "type " << type;
        EXPECT_EQ(o.bytes, std::string(280, kPattern)) << "type " << type;
        EXPECT_EQ(o.printed, "") << "type " << type;
    }
}

// The buffer is taken by value: the caller's vector stays as it was, and the written bytes are
// found in the Outcome.
Outcome text_into(std::vector<char> out, std::span<const wifi_ap_t> aps) {
    board::CapturedStdout captured;
    Outcome o{};
    o.ret = ap_encode::encode_text(aps, out);
    o.printed = captured.text();
    o.bytes.assign(out.begin(), out.end());
    return o;
}

TEST(EncodeText, NeedsRoomForTwoLongestLinesAndTheTerminator) {
    // The longest line is 88 bytes, so two take 176 and leave no byte for the terminator. The real
    // text is only 59 characters, which shows that the limit is on the worst case.
    const Outcome short_by_one = text_into(std::vector<char>(176, '\0'), kTwo);
    EXPECT_EQ(short_by_one.ret, -1);
    EXPECT_EQ(short_by_one.bytes, std::string(176, '\0'));
    EXPECT_EQ(short_by_one.printed, "");

    std::vector<char> out(177, kPattern);
    // The pattern holds no zero, so the buffer has to be made an empty text by hand.
    out[0] = '\0';
    const Outcome exact = text_into(out, kTwo);
    const std::string text = "lab 2412 -45 0a:1b:2c:3d:4e:5f\n 5180 -27 02:00:00:00:02:00\n";
    EXPECT_EQ(exact.ret, static_cast<int>(text.size()));
    // Comparing one byte more than the text covers the terminator; the next check shows that the
    // 117 bytes behind it kept the pattern.
    EXPECT_EQ(exact.bytes.substr(0, text.size() + 1), text + '\0');
    EXPECT_EQ(exact.bytes.substr(text.size() + 1), std::string(177 - text.size() - 1, kPattern));
}

// With no qualifying entry the text already in the buffer is the result, read
// no further than the buffer even when it holds no terminator.
TEST(EncodeText, NothingQualifyingKeepsTheTextThere) {
    // All three buffers have 89 bytes, one longest line and a terminator, so the single entry
    // passes the room check and is then skipped for its name.
    static const struct {
        const char *name;
        std::string before;
        int ret;
        std::string shown;
    } cases[] = {
        {"empty text", std::string(89, '\0'), 0, ""},
        {"earlier text", "abc" + std::string(86, '\0'), 3, "abc"},
        {"no terminator", std::string(89, 'x'), 89, std::string(89, 'x')},
    };
    const std::array<wifi_ap_t, 1> skipped = {
        entry("02:00:00:00:01:00", std::string(32, 's'), 0, 0)};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = text_into(std::vector<char>(c.before.begin(), c.before.end()), skipped);
        EXPECT_EQ(o.ret, c.ret);
        EXPECT_EQ(o.bytes, c.before);
        // The skip message shows exactly 32 characters of a name without a terminator, and the old
        // buffer text is printed even though nothing was added.
        EXPECT_EQ(o.printed, " ssid is invalid, skip it, ssid:" + std::string(32, 's') +
                                 "\nWiFi test, rsp wifi_info buff=\n" + c.shown + "\n");
    }
}

TEST(List, TypesWithoutListingPrintNothing) {
    // The largest unsigned value is included so that a type used as an index or a signed number
    // would show up.
    for (const unsigned type : {0U, 1U, 2U, 4U, 9U, 4294967295U}) {
        EXPECT_EQ(board::printed_by([&] { ap_encode::list(type, kTwo); }), "") << "type " << type;
    }
}

} // namespace
