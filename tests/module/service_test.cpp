// The service's entries on the board: frames through testWIFI, registration,
// and the AT run, against the daemon stand-in, with guard pages behind the
// service's buffers.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "host/morve.h"
#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/module/frames.h"
#include "tests/support/board.h"
#include "tests/support/guarded.h"

namespace {

using frame_test::Bytes;
using frame_test::join;
using nlohmann::json;
// Fills response buffers before a call, so a byte the service never wrote still reads 0x5a;
// padded() rebuilds the same fill for the comparison.
constexpr unsigned char kPattern = 0x5a;
// Four different bytes make the byte order visible: the head carries 0d 0c 0b 0a, which the
// reports print as "d c b a".
constexpr uint32_t kSeq = 0x0a0b0c0d;

// A full request is 11 bytes: nine of head, with the subtype at index 8, then the command at index
// 9 and the delimiter at index 10. The length field is 9 because it leaves out both delimiters.
Bytes request(unsigned char command, unsigned char subtype = 0x10) {
    return join({frame_test::head(kSeq, 9, 0x38, subtype), {command, 0x7e}});
}

// What the response must hold: the request's delimiter, seq_num and type,
// len 8 + n, the result, the data and the closing delimiter.
Bytes response(unsigned char result, const Bytes &data) {
    // The whole frame is 10 + n bytes, two more than its length field. With 30 data bytes the
    // field is 38 and the frame is 40 bytes long. The result takes index 8, where the request had
    // its subtype.
    return join({frame_test::head(kSeq, static_cast<uint16_t>(8 + data.size()), 0x38, result),
                 data,
                 {0x7e}});
}

// A packed record: six BSSID bytes, then 32-bit little-endian fields.
Bytes record(unsigned char id, std::vector<int32_t> fields) {
    // Only the fifth BSSID byte varies, so record(3, {}) stands for 02:00:00:00:03:00.
    Bytes r = {0x02, 0x00, 0x00, 0x00, id, 0x00};
    for (int32_t f : fields) {
        // Going through uint32_t keeps the shifts well defined for negative levels: -20 becomes
        // 0xffffffec and is stored as ec ff ff ff, while 2412 becomes 6c 09 00 00.
        const auto u = static_cast<uint32_t>(f);
        for (int shift = 0; shift < 32; shift += 8) {
            r.push_back(static_cast<unsigned char>(u >> shift));
        }
    }
    return r;
}

Bytes text_bytes(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

// One line per access point in table order: SSID, frequency, signal, BSSID. The text is 140
// characters long, so a frame that carries it is 150 bytes.
const std::string kDualBandText = "bench-24 2412 -20 02:00:00:00:01:00\n"
                                  "bench-5g 5180 -27 02:00:00:00:02:00\n"
                                  "lab-2g 2437 -48 02:00:00:00:03:00\n"
                                  "lab-5g 5745 -61 02:00:00:00:04:00\n";

// Capability with 5 GHz, but only 2.4 GHz access points.
const json kNo5GhzAp = {{"capability", "dual_band"},
                        {"access_points",
                         {{{"bssid", "02:00:00:00:01:00"},
                           {"frequency", 2412},
                           {"signal", -20},
                           {"flags", "[ESS]"},
                           {"ssid", "bench-24"}}}}};

// What one testWIFI call left behind, kept after its guarded buffers are gone.
struct Call {
    int ret;
    Bytes rsp; // the whole response buffer
    std::string printed;
};

// One frame through testWIFI, the request and the response buffer each ending
// at a guard page.
Call send_frame(const Bytes &req, size_t rsplen = WIFI_DIAG_RSP_MAX) {
    // The buffer is exactly as long as the request, so reading even one byte past the end runs
    // into the guard page.
    board::GuardedBuffer in(req.size());
    memcpy(in.data(), req.data(), req.size());
    board::GuardedBuffer out(rsplen, kPattern);
    Call c{};
    c.printed = board::printed_by(
        [&] { c.ret = testWIFI(in.chars(), in.isize(), out.chars(), out.isize()); });
    // Copies the full buffer and not just the returned length, so that stray writes behind the
    // answer show up in the comparison.
    c.rsp.assign(out.data(), out.data() + out.size());
    return c;
}

// Extends an expected answer with the fill pattern to the buffer's size. An empty b gives the
// image of a buffer that was never written.
Bytes padded(Bytes b, size_t size) {
    b.resize(size, kPattern);
    return b;
}

// A JSON string selects the overload for bundled names and any other value the one for scenario
// documents, so a test case can hold either in one field.
void use(const json &scenario) {
    if (scenario.is_string()) {
        board::use_scenario(scenario.get<std::string>());
    } else {
        board::use_scenario(scenario);
    }
}

// One row of the frame table: the board's scenario, the frames that prepare it, the frame under
// test and the answer it must get.
struct FrameCase {
    const char *name;
    json scenario; // a bundled name or a scenario document
    Bytes before;  // command bytes of frames sent first, each of which must pass
    Bytes req;
    unsigned char result;
    Bytes data;
};
// GoogleTest finds this by argument lookup and prints the short name for a parameter instead of
// dumping its contents.
[[maybe_unused]] void PrintTo(const FrameCase &c, std::ostream *os) {
    *os << c.name;
}

// Each row gives name, scenario, earlier commands, request, result and data. Data sizes follow
// from the records: four BSSIDs are 24 bytes, three BSSIDs with a signal 30, and four with
// frequency and signal 56. The failing rows expect no data. The last two rows send subtypes 0xff
// and 0x00 with the opposite outcome, which shows that byte 8 of the answer is set anew and not
// echoed.
std::vector<FrameCase> frame_cases() {
    // The read commands fail until a scan has passed, and a scan fails until the radio is open, so
    // the order of these two matters.
    const Bytes scanned = {WIFI_OPEN, WIFI_SCAN_AP};
    const Bytes three_aps_rssi =
        join({record(0x01, {-20}), record(0x03, {-48}), record(0x05, {-71})});
    return {
        {"Command0RunsNothing", "dual_band", {}, request(0), 0, {}},
        {"OpenPasses", "dual_band", {}, request(WIFI_OPEN), 0, {}},
        {"ScanBeforeOpenFails", "dual_band", {}, request(WIFI_SCAN_AP), 1, {}},
        {"ScanAfterOpenPasses", "dual_band", {WIFI_OPEN}, request(WIFI_SCAN_AP), 0, {}},
        {"BssidsBeforeAScanFail", "dual_band", {}, request(3), 1, {}},
        {"BssidsAfterAScan", "dual_band", scanned, request(3), 0,
         join({record(1, {}), record(2, {}), record(3, {}), record(4, {})})},
        {"CloseBeforeOpenPasses", "dual_band", {}, request(WIFI_CLOSE), 0, {}},
        {"CloseAfterAScanPasses", "dual_band", scanned, request(WIFI_CLOSE), 0, {}},
        {"SignalsBeforeAScanFail", "dual_band", {}, request(5), 1, {}},
        {"SignalsOfThreeApsAre30Bytes", "2ghz_only", scanned, request(5), 0, three_aps_rssi},
        {"FrequenciesBeforeAScanFail", "dual_band", {}, request(6), 1, {}},
        {"FrequenciesAndSignalsAfterAScan", "dual_band", scanned, request(6), 0,
         join({record(1, {2412, -20}), record(2, {5180, -27}), record(3, {2437, -48}),
               record(4, {5745, -61})})},
        {"Command7RunsNothingBeforeAScan", "dual_band", {}, request(7), 0, {}},
        {"Command7RunsNothingAfterAScan", "dual_band", scanned, request(7), 0, {}},
        {"TextBeforeAScanFails", "dual_band", {}, request(8), 1, {}},
        {"TextAfterAScan", "dual_band", scanned, request(8), 0, text_bytes(kDualBandText)},
        {"BandCheckBeforeAScanFails", "dual_band", {}, request(9), 1, {}},
        {"BandCheckWithBothBandsPasses", "dual_band", scanned, request(9), 0, {}},
        {"BandCheckWithoutA5GhzApFails", kNo5GhzAp, scanned, request(9), 1, {}},
        {"Command10RunsNothing", "dual_band", scanned, request(10), 0, {}},
        {"Command255RunsNothing", "dual_band", {}, request(255), 0, {}},
        {"SubtypeIsNotTheResultOnPass", "dual_band", {}, request(7, 0xff), 0, {}},
        {"SubtypeIsNotTheResultOnFail", "dual_band", {}, request(5, 0x00), 1, {}},
    };
}

class Frame : public testing::TestWithParam<FrameCase> {};

TEST_P(Frame, AnswersWithTheResultAndTheData) {
    const FrameCase &c = GetParam();
    use(c.scenario);
    // Open and scan carry no data, so a pass is exactly 10 bytes with result 0. ASSERT stops the
    // test here, since a failed preparation would make the later mismatch misleading.
    for (unsigned char command : c.before) {
        const Call setup = send_frame(request(command));
        ASSERT_EQ(setup.ret, 10) << "command " << int{command};
        ASSERT_EQ(setup.rsp[8], 0) << "command " << int{command};
    }
    // The log still holds the records of the preparing frames; everything from this index on
    // belongs to the frame under test.
    const size_t mark = board::library_syslog().size();

    const Call call = send_frame(c.req);

    const Bytes want = response(c.result, c.data);
    EXPECT_EQ(call.ret, static_cast<int>(want.size()));
    // Comparing the padded buffer checks the answer and also that nothing was written after its
    // closing delimiter.
    EXPECT_EQ(call.rsp, padded(want, WIFI_DIAG_RSP_MAX));

    // The handler's own reports frame those of the operation.
    const std::vector<std::string> logged = board::library_syslog();
    // Two records open the frame's log and three close it, so the fixed indexes below need at
    // least five.
    ASSERT_GE(logged.size(), mark + 5);
    char head[160];
    // The bytes are printed with %x and no leading zeros, so 0x0d appears as "d" and the length
    // field as "9 0".
    snprintf(head, sizeof head, "pc->morve:11 number--> [7e d c b a 9 0 38 %x %x 7e]", c.req[8],
             c.req[9]);
    EXPECT_EQ(logged[mark], head);
    EXPECT_EQ(logged[mark + 1], "testWIFI cmd = " + std::to_string(c.req[9]) + "\n");
    const int ret = c.result != 0 ? -1 : static_cast<int>(c.data.size());
    char tail[3][96];
    snprintf(tail[1], sizeof tail[1], "wifi read info: return len: %zu", want.size());
    // The report shows only the first ten bytes of an answer: the nine of the head, then the first
    // data byte, or the closing delimiter if there is no data. Every answer has at least ten
    // bytes, so the indexes are in range.
    snprintf(tail[2], sizeof tail[2], "morve->pc:%x %x %x %x %x %x %x %x %x %x", want[0], want[1],
             want[2], want[3], want[4], want[5], want[6], want[7], want[8], want[9]);
    const size_t end = logged.size();
    // A failed scan or band check may return other negative values.
    if (c.result == 0) {
        // On a pass the logged value is the number of data bytes, for example 30 for three signal
        // records and 0 for a command without data.
        snprintf(tail[0], sizeof tail[0], "msg_head_ptr, ret=%d", ret);
        EXPECT_EQ(logged[end - 3], tail[0]);
    } else {
        // rfind with position 0 tests for a prefix: any negative number is accepted, but the minus
        // sign must be there.
        EXPECT_EQ(logged[end - 3].rfind("msg_head_ptr, ret=-", 0), 0U) << logged[end - 3];
    }
    EXPECT_EQ(logged[end - 2], tail[1]);
    EXPECT_EQ(logged[end - 1], tail[2]);
    EXPECT_NE(call.printed.find(head), std::string::npos);
    // The closing report must be the very last thing printed, with no newline after it.
    EXPECT_EQ(call.printed.substr(call.printed.size() - strlen(tail[2])), tail[2]);
}

// The name function makes failures readable and lets a filter pick one row; GoogleTest requires
// these names to be unique and free of spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Commands, Frame, testing::ValuesIn(frame_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Nothing ran on the board: no tool, no daemon.
void expect_nothing_ran() {
    EXPECT_TRUE(board::tool_runs().empty());
    EXPECT_TRUE(board::daemon_events().empty());
    EXPECT_FALSE(wifi_is_started());
}

TEST(FrameRefused, NullPointersWriteNothing) {
    board::GuardedBuffer out(WIFI_DIAG_RSP_MAX, kPattern);
    const Bytes req = request(WIFI_OPEN);
    // testWIFI takes a non-const pointer, so the request is passed as a writable copy.
    Bytes in = req;
    std::string printed = board::printed_by([&] {
        EXPECT_EQ(testWIFI(nullptr, 11, out.chars(), out.isize()), -1);
        EXPECT_EQ(testWIFI(reinterpret_cast<char *>(in.data()), 11, nullptr, 2058), -1);
        EXPECT_EQ(testWIFI(nullptr, 0, nullptr, 0), -1);
    });
    board::expect_reports(
        printed, {"testWIFI NULL pointer\n", "testWIFI NULL pointer\n", "testWIFI NULL pointer\n"});
    // Of the three calls only the first was given this buffer, so an intact pattern shows that it
    // was refused before any answer was built.
    EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), padded({}, WIFI_DIAG_RSP_MAX));
    expect_nothing_ran();
}

TEST(FrameRefused, RequestsShorterThanElevenBytesAreNotRead) {
    std::vector<std::string> reports;
    std::string printed;
    // Covers -1 and 0 as well as each length up to one below the minimum, since the length is a
    // signed int.
    for (int len = -1; len < WIFI_DIAG_REQ_MIN; ++len) {
        // The bytes there are those of an open; the guard page follows them.
        board::GuardedBuffer in(len < 0 ? 0 : static_cast<size_t>(len));
        const Bytes open = request(WIFI_OPEN);
        memcpy(in.data(), open.data(), in.size());
        board::GuardedBuffer out(WIFI_DIAG_RSP_MAX, kPattern);
        printed += board::printed_by(
            [&] { EXPECT_EQ(testWIFI(in.chars(), len, out.chars(), out.isize()), -1) << len; });
        reports.push_back("testWIFI request too short: " + std::to_string(len) + " bytes\n");
        EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), padded({}, WIFI_DIAG_RSP_MAX));
    }
    board::expect_reports(printed, reports);
    expect_nothing_ran();
}

TEST(FrameRefused, ResponseBuffersBelowTenBytesGetNothing) {
    std::vector<std::string> reports;
    std::string printed;
    // The request is complete in every round, so the size of the response buffer is the only
    // reason for the refusal.
    for (int rsplen = -1; rsplen < WIFI_DIAG_RSP_MIN; ++rsplen) {
        Bytes in = request(WIFI_OPEN);
        board::GuardedBuffer out(rsplen < 0 ? 0 : static_cast<size_t>(rsplen), kPattern);
        printed += board::printed_by([&] {
            EXPECT_EQ(testWIFI(reinterpret_cast<char *>(in.data()), 11, out.chars(), rsplen), -1)
                << rsplen;
        });
        EXPECT_EQ(Bytes(out.data(), out.data() + out.size()), padded({}, out.size())) << rsplen;
        reports.push_back("testWIFI rsp buff too small: " + std::to_string(rsplen) + " bytes\n");
    }
    board::expect_reports(printed, reports);
    expect_nothing_ran();
}

TEST(FrameRefused, ElevenBytesAndTenBytesOfRoomMakeAFrame) {
    // Both sizes sit at their lower limits. Command 7 returns no data, so its answer fills the 10
    // bytes exactly and no pattern is left to compare.
    const Call c = send_frame(request(7), WIFI_DIAG_RSP_MIN);
    EXPECT_EQ(c.ret, 10);
    EXPECT_EQ(c.rsp, response(0, {}));
}

// Thirty bytes of records need 40 bytes of room; with one less the data is
// not sent and the answer is a failure, so the PC never reads a cut record.
TEST(FrameTooSmall, DataThatDoesNotFitIsAnsweredAsFailure) {
    board::use_scenario("2ghz_only");
    ASSERT_EQ(send_frame(request(WIFI_OPEN)).ret, 10);
    ASSERT_EQ(send_frame(request(WIFI_SCAN_AP)).ret, 10);
    const Bytes records = join({record(0x01, {-20}), record(0x03, {-48}), record(0x05, {-71})});

    // Nine head bytes, 30 data bytes and the closing delimiter make exactly 40.
    const Call exact = send_frame(request(5), 40);
    EXPECT_EQ(exact.ret, 40);
    EXPECT_EQ(exact.rsp, response(0, records));

    const size_t mark = board::library_syslog().size();
    const Call short_by_one = send_frame(request(5), 39);
    EXPECT_EQ(short_by_one.ret, 10);
    // The failure answer takes 10 bytes and the remaining 29 keep the pattern, so no part of the
    // records was copied before the size was checked.
    EXPECT_EQ(short_by_one.rsp, padded(response(1, {}), 39));
    const std::vector<std::string> logged = board::library_syslog();
    const std::vector<std::string> since(logged.begin() + static_cast<ptrdiff_t>(mark),
                                         logged.end());
    // The operation itself still reports its 30 bytes; the failure comes from the size check that
    // follows it.
    EXPECT_NE(std::find(since.begin(), since.end(), "msg_head_ptr, ret=30"), since.end());
    EXPECT_NE(std::find(since.begin(), since.end(),
                        "testWIFI rsp buff too small for 30 data bytes: 39 bytes\n"),
              since.end());
    // Length 8 and result 1, directly followed by the closing delimiter: the header describes the
    // failure and not the data that was dropped.
    EXPECT_EQ(since.back(), "morve->pc:7e d c b a 8 0 38 1 7e");
}

// A text frame on a table where no SSID qualifies answers an empty text,
// even right after a frame that sent text: each frame's data starts empty.
TEST(FrameText, NothingQualifyingAfterATextFrameSendsNoText) {
    board::use_scenario("2ghz_only");
    ASSERT_EQ(send_frame(request(WIFI_OPEN)).ret, 10);
    ASSERT_EQ(send_frame(request(WIFI_SCAN_AP)).ret, 10);
    const Call first = send_frame(request(WIFI_SHOW_AP_ALL_INFO));
    // Without text in the first frame there would be nothing to leak into the second, and the test
    // would prove nothing.
    ASSERT_GT(first.ret, 10) << "the first frame carries text";

    // The same table with every SSID 32 characters long.
    for (int i = 0; i < wifinum; ++i) {
        // Fills the whole array and leaves no zero byte in it. The shared table is changed in
        // place, because another scan would bring the short names back.
        memset(sAPs[i].name, 'x', sizeof sAPs[i].name);
    }
    const Call second = send_frame(request(WIFI_SHOW_AP_ALL_INFO));
    EXPECT_EQ(second.ret, 10);
    EXPECT_EQ(second.rsp, padded(response(0, {}), WIFI_DIAG_RSP_MAX));
    EXPECT_EQ(wifi_close(), 0);
}

TEST(Registration, FillsTwoEntriesAndNothingElse) {
    // The third entry is never to be written; it is there to catch a registration that runs past
    // its two.
    eng_callback reg[3];
    memset(reg, 0xa5, sizeof reg);
    eng_callback want[3];
    // The expectation starts as a copy of the patterned array, so memcmp also covers padding and
    // the fields that registration must leave alone.
    memcpy(want, reg, sizeof reg);
    want[0].type = 0x38;
    want[0].subtype = 0x10;
    want[0].eng_diag_func = testWIFI;
    want[1].type = 0x39;
    want[1].subtype = 0x10;
    // Eleven characters and the terminating zero.
    memcpy(want[1].at_cmd, "AT+WIFITEST", 12);
    want[1].eng_linuxcmd_func = testHalvicWifi;

    std::vector<std::string> reports;
    std::string printed;
    // The second round shows that registering again rewrites the same two entries and gives the
    // same reports.
    for (int round = 0; round < 2; ++round) {
        // An odd start value shows that the count is assigned and not added to.
        int num = 12345;
        printed += board::printed_by([&] { register_this_module_ext(reg, &num); });
        EXPECT_EQ(num, 2);
        ASSERT_EQ(memcmp(reg, want, sizeof reg), 0) << "round " << round;
        reports.push_back("register_this_module_ext: wifi lib for vrek.");
        reports.push_back("register_this_module_ext: 2 - 2");
    }
    // Bytes 12 to 31 of the AT text keep the caller's pattern.
    EXPECT_EQ(static_cast<unsigned char>(reg[1].at_cmd[12]), 0xa5);
    EXPECT_EQ(static_cast<unsigned char>(reg[0].at_cmd[0]), 0xa5);
    EXPECT_EQ(reg[0].eng_linuxcmd_func, want[0].eng_linuxcmd_func);
    board::expect_reports(printed, reports);
}

TEST(Registration, NullPointersAreRefused) {
    eng_callback reg[2];
    memset(reg, 0xa5, sizeof reg);
    int num = 7;
    std::string printed = board::printed_by([&] {
        register_this_module_ext(nullptr, &num);
        register_this_module_ext(reg, nullptr);
    });
    // Each call has one valid argument, and neither may be touched: the count stays 7 and the
    // entries keep their pattern.
    EXPECT_EQ(num, 7);
    for (size_t i = 0; i < sizeof reg; ++i) {
        ASSERT_EQ(reinterpret_cast<unsigned char *>(reg)[i], 0xa5) << "byte " << i;
    }
    board::expect_reports(printed, {"register_this_module_ext: wifi lib for vrek.",
                                    "register_this_module_ext NULL pointer\n",
                                    "register_this_module_ext: wifi lib for vrek.",
                                    "register_this_module_ext NULL pointer\n"});
}

// The AT run; the response buffer holds the minimum the header names, with a
// guard page behind it.
struct AtRun {
    // The text length on a pass, or -1 on a failure.
    int ret;
    std::string text; // up to the first zero byte
    Bytes rsp;
    std::string printed;
    std::vector<std::string> logged; // library records since the run began
};

// Runs the AT command once on a fresh buffer. The prefill overwrites the start of the pattern
// without a terminator and must not be longer than WIFI_AT_RSP_MIN.
AtRun run_at(const std::string &prefill = "") {
    board::GuardedBuffer out(WIFI_AT_RSP_MIN, kPattern);
    memcpy(out.data(), prefill.data(), prefill.size());
    const size_t mark = board::library_syslog().size();
    char req[] = "AT+WIFITEST";
    AtRun r{};
    r.printed = board::printed_by([&] { r.ret = testHalvicWifi(req, out.chars()); });
    r.rsp.assign(out.data(), out.data() + out.size());
    // strnlen stays inside the buffer if no terminator was written; the text is then the whole
    // buffer, pattern included.
    r.text = std::string(out.chars(), strnlen(out.chars(), out.size()));
    const std::vector<std::string> all = board::library_syslog();
    r.logged.assign(all.begin() + static_cast<ptrdiff_t>(mark), all.end());
    return r;
}

// Matches a complete record, so the message must include its trailing newline where the service
// logs one.
bool logged(const AtRun &r, const std::string &message) {
    return std::find(r.logged.begin(), r.logged.end(), message) != r.logged.end();
}

// Checks both the service's own state and the interface on the board, since either could be left
// up without the other.
void expect_radio_closed() {
    EXPECT_FALSE(wifi_is_started());
    EXPECT_FALSE(board::wlan0_is_up());
}

TEST(AtRun, PassesWithTheTextOfEveryAp) {
    const AtRun r = run_at();
    // The return value counts the 140 characters and not the terminator, which the next checks
    // expect at index 140 with the pattern untouched after it.
    EXPECT_EQ(r.ret, static_cast<int>(kDualBandText.size()));
    EXPECT_EQ(r.text, kDualBandText);
    EXPECT_EQ(r.rsp[kDualBandText.size()], 0);
    EXPECT_EQ(r.rsp, padded(text_bytes(kDualBandText + '\0'), WIFI_AT_RSP_MIN));
    expect_radio_closed();
    EXPECT_EQ(
        board::daemon_commands(),
        (std::vector<std::string>{"ATTACH", "GET_CAPABILITY channels", "SCAN", "SCAN_RESULTS"}));
    EXPECT_FALSE(logged(r, "wifiOpen fail\n"));
    EXPECT_FALSE(logged(r, "wifiClose fail\n"));
}

TEST(AtRun, BandCheckFailureKeepsTheText) {
    board::use_scenario(kNo5GhzAp);
    const AtRun r = run_at();
    EXPECT_EQ(r.ret, -1);
    // The text is written before the band check runs, so a caller can find valid text together
    // with a return value of -1.
    EXPECT_EQ(r.text, "bench-24 2412 -20 02:00:00:00:01:00\n");
    EXPECT_TRUE(logged(r, "wifi type 5G check failed\n"));
    expect_radio_closed();
}

TEST(AtRun, ScanFailureClosesTheRadioAndWritesNothing) {
    board::use_scenario(json{{"scan", "fail"}});
    const AtRun r = run_at();
    EXPECT_EQ(r.ret, -1);
    // Not even a terminator is written when the scan fails, so the buffer must not be read as a
    // string after this failure.
    EXPECT_EQ(r.rsp, padded({}, WIFI_AT_RSP_MIN));
    EXPECT_TRUE(logged(r, "wifi_ScanAP fail\n"));
    EXPECT_TRUE(logged(r, "remove driver now\n"));
    expect_radio_closed();
}

TEST(AtRun, AfterAnOpenFrameFindsTheRadioStartedAndClosesIt) {
    ASSERT_EQ(send_frame(request(WIFI_OPEN)).ret, 10);
    ASSERT_TRUE(wifi_is_started());
    const AtRun r = run_at();
    EXPECT_EQ(r.ret, static_cast<int>(kDualBandText.size()));
    EXPECT_EQ(r.text, kDualBandText);
    ASSERT_FALSE(r.logged.empty());
    // The run accepts a radio that a frame left open, reports it first, and still closes it at the
    // end.
    EXPECT_EQ(r.logged.front(), "wifi_open already started\n");
    expect_radio_closed();
}

// The longest text: 20 lines of 88 characters and the terminator, exactly the
// minimum, with the guard page right after it.
TEST(AtRun, TwentyLongestLinesFillTheMinimumExactly) {
    // Scan results start with a heading line; the access points follow, one per line with
    // tab-separated fields.
    std::string results = "bssid / frequency / signal level / flags / ssid\n";
    std::string text;
    for (int i = 0; i < 20; ++i) {
        char bssid[32];
        snprintf(bssid, sizeof bssid, "02:00:00:00:%02x:00:aa:bb:cc:dd:e", i); // 31 characters
        // 29 letters and a number from 10 to 29 make 31 characters. With two 11-character numbers,
        // a 31-character BSSID, three spaces and the newline, a line comes to 88.
        const std::string ssid = std::string(29, 's') + std::to_string(10 + i);
        results += std::string(bssid) + "\t-2147483648\t-2147483648\t[ESS]\t" + ssid + "\n";
        text += ssid + " -2147483648 -2147483648 " + bssid + "\n";
    }
    // 20 times 88 plus the terminator is 1761. This guards the test's own arithmetic: if the
    // minimum changes, the case no longer sits on the edge.
    ASSERT_EQ(text.size() + 1, static_cast<size_t>(WIFI_AT_RSP_MIN));
    // With a 2.4 GHz capability the run passes although none of these entries is a 5 GHz access
    // point.
    board::use_scenario(json{{"capability", "2.4ghz"}, {"replies", {{"SCAN_RESULTS", results}}}});
    const AtRun r = run_at();
    EXPECT_EQ(r.ret, static_cast<int>(text.size()));
    EXPECT_EQ(r.text, text);
    expect_radio_closed();
}

// Every SSID is 32 characters, so no line is written: the answer is an empty
// text, whatever the buffer held before.
TEST(AtRun, AnEarlierTextInTheBufferIsNotTakenForThisOne) {
    // One character more than the SSIDs of the longest-lines test, which are still written.
    const std::string ssid(32, 'x');
    board::use_scenario(json{{"capability", "2.4ghz"},
                             {"access_points",
                              {{{"bssid", "02:00:00:00:01:00"},
                                {"frequency", 2412},
                                {"signal", -20},
                                {"flags", "[ESS]"},
                                {"ssid", ssid}}}}});
    const AtRun r = run_at("stale 2412 -20 02:00:00:00:09:00\n");
    // An empty text is a pass with length 0, not an error. The terminator at the start of the
    // buffer is what hides the stale line.
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.text, "");
    expect_radio_closed();
}

// Without a response buffer the run still goes through: the show step says
// so and counts as 0, and the band check decides.
struct NullRspCase {
    const char *name;
    const json *scenario; // null for the board's own
    int ret;
    const char *band_report;
};

[[maybe_unused]] void PrintTo(const NullRspCase &c, std::ostream *os) {
    *os << c.name;
}

class AtRunWithoutBuffer : public testing::TestWithParam<NullRspCase> {};

TEST_P(AtRunWithoutBuffer, ShowsSaysSoAndTheRunGoesOn) {
    const NullRspCase &c = GetParam();
    // A null scenario leaves the board as it is, which is the dual-band setup that the passing
    // case relies on.
    if (c.scenario != nullptr) {
        board::use_scenario(*c.scenario);
    }
    char req[] = "AT+WIFITEST";
    int ret = 0;
    const size_t mark = board::library_syslog().size();
    board::printed_by([&] { ret = testHalvicWifi(req, nullptr); });
    const std::vector<std::string> all = board::library_syslog();
    // Only the log is filled in, so that the logged() helper can be used here too.
    AtRun r{};
    r.logged.assign(all.begin() + static_cast<ptrdiff_t>(mark), all.end());
    EXPECT_EQ(ret, c.ret);
    EXPECT_TRUE(logged(r, "rsp buff invalid!\n"));
    EXPECT_TRUE(logged(r, c.band_report));
    // A missing response buffer must not be refused like a null pointer; the full daemon sequence
    // below confirms that the run went on.
    EXPECT_FALSE(logged(r, "testHalvicWifi NULL pointer\n"));
    EXPECT_EQ(
        board::daemon_commands(),
        (std::vector<std::string>{"ATTACH", "GET_CAPABILITY channels", "SCAN", "SCAN_RESULTS"}));
    expect_radio_closed();
}

// With the show step counting as 0, a passing band check returns 0. The dual-band table has 5180
// and 5745 for 5 GHz and 2412 and 2437 for 2.4 GHz, hence two of each in the report.
const NullRspCase null_rsp_cases[] = {
    {"BandCheckPasses", nullptr, 0, "wifi5g_num=2, wifi2g_num=2\n"},
    {"BandCheckFails", &kNo5GhzAp, -1, "wifi type 5G check failed\n"},
};

INSTANTIATE_TEST_SUITE_P(, AtRunWithoutBuffer, testing::ValuesIn(null_rsp_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
