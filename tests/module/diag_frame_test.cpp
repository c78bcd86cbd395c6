// The frame cores on their own: the request's fixed part read, the response
// written, both against guard pages so that a byte past either buffer faults.
#include "module/diag_frame.h"

#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <vector>

#include "tests/module/frames.h"
#include "tests/support/guarded.h"

namespace {

using frame_test::Bytes;
using frame_test::join;
constexpr unsigned char kPattern = 0x5a;

// Delimiter, seq_num 0x04030201, len 0xbbaa, type 0x38, subtype 0x10, command 5, closing.
const Bytes kRequest = {0x7e, 0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb, 0x38, 0x10, 0x05, 0x7e};

// Byte i is 0x80 + i, so thirty bytes run from 0x80 to 0x9d, and after 128 bytes the cast wraps
// the value to 0x00. A shorter run is the start of a longer one, which lets a case expect
// records(30) from a work buffer filled by records(2048).
Bytes records(size_t n) {
    Bytes data;
    for (size_t i = 0; i < n; ++i) {
        data.push_back(static_cast<unsigned char>(0x80 + i));
    }
    return data;
}

// A response head: the request's seq_num and type, the given len and result.
Bytes rhead(uint16_t len, unsigned char result, unsigned char opening = 0x7e) {
    return frame_test::head(0x04030201, len, 0x38, result, opening);
}

// One call of write_response with its outcome. ret plays the handler's result: negative is a fail,
// zero a pass without data, and a positive value the count of data bytes to send. An empty
// expected means that no frame fits, for which the test wants length -1.
struct ResponseCase {
    const char *name;
    Bytes request;
    int ret;
    size_t data_size; // bytes the work buffer holds
    size_t rsp_size;
    Bytes expected; // what the response holds; the rest keeps the pattern
    diag_frame::outcome how;
};
// GoogleTest finds this by the argument's type and prints the case name in place of the struct's
// raw bytes.
[[maybe_unused]] void PrintTo(const ResponseCase &c, std::ostream *os) {
    *os << c.name;
}

// The request is taken by value, so kRequest itself stays as it is for the other cases. The index
// is not checked and must lie inside the frame.
Bytes with_byte(Bytes b, size_t at, unsigned char value) {
    b[at] = value;
    return b;
}

// The len field counts the 8 header bytes and the data but neither delimiter: 30 data bytes give
// len 38 and a frame of 1 + 8 + 30 + 1 = 40 bytes. With room for 39 the data is dropped and a
// 10-byte fail frame goes out instead. 2049 bytes are dropped even with 4096 to write into,
// because the work buffer holds only 2048. Under 10 bytes no frame fits, and no_room is the
// outcome even when there was data to send.
std::vector<ResponseCase> response_cases() {
    using diag_frame::outcome;
    const Bytes data30 = records(30);
    const Bytes data2048 = records(2048);
    return {
        {"ZeroIsPassWithoutData", kRequest, 0, 2048, 10, join({rhead(8, 0), {0x7e}}),
         outcome::written},
        {"NegativeIsFail", kRequest, -1, 2048, 10, join({rhead(8, 1), {0x7e}}), outcome::written},
        {"AnyNegativeIsFail", kRequest, -3, 2048, 64, join({rhead(8, 1), {0x7e}}),
         outcome::written},
        {"ThirtyDataBytesInAnExactFit", kRequest, 30, 2048, 40,
         join({rhead(38, 0), data30, {0x7e}}), outcome::written},
        {"ThirtyDataBytesInRoomToSpare", kRequest, 30, 2048, 2058,
         join({rhead(38, 0), data30, {0x7e}}), outcome::written},
        {"DataOneByteTooLongIsDroppedAsFail", kRequest, 30, 2048, 39, join({rhead(8, 1), {0x7e}}),
         outcome::data_dropped},
        {"WholeWorkBuffer", kRequest, 2048, 2048, 2058, join({rhead(2056, 0), data2048, {0x7e}}),
         outcome::written},
        {"MoreThanTheWorkBufferHoldsIsDropped", kRequest, 2049, 2048, 4096,
         join({rhead(8, 1), {0x7e}}), outcome::data_dropped},
        {"SubtypeIsNotCopied", with_byte(kRequest, 8, 0xff), 0, 2048, 10,
         join({rhead(8, 0), {0x7e}}), outcome::written},
        {"OpeningDelimiterIsCopiedUnexamined", with_byte(kRequest, 0, 0x00), 0, 2048, 10,
         join({rhead(8, 0, 0x00), {0x7e}}), outcome::written},
        // Whatever the byte and whatever the result: on a fail, with data, and
        // when the data is dropped.
        {"OpeningDelimiterIsCopiedOnFail", with_byte(kRequest, 0, 0xff), -1, 2048, 10,
         join({rhead(8, 1, 0xff), {0x7e}}), outcome::written},
        {"OpeningDelimiterIsCopiedWithData", with_byte(kRequest, 0, 0x7d), 30, 2048, 40,
         join({rhead(38, 0, 0x7d), data30, {0x7e}}), outcome::written},
        {"OpeningDelimiterIsCopiedWhenDataIsDropped", with_byte(kRequest, 0, 0x01), 30, 2048, 39,
         join({rhead(8, 1, 0x01), {0x7e}}), outcome::data_dropped},
        {"NineBytesHoldNoFrame", kRequest, 0, 2048, 9, {}, outcome::no_room},
        {"NoBytesHoldNoFrame", kRequest, 30, 2048, 0, {}, outcome::no_room},
    };
}

class Response : public testing::TestWithParam<ResponseCase> {};

// Each case reads its request first, since the response takes seq_num, type and the opening byte
// from it, then writes into a buffer of exactly rsp_size bytes.
TEST_P(Response, WritesTheFrameAndNothingPastIt) {
    const ResponseCase &c = GetParam();
    diag_frame::request req;
    ASSERT_TRUE(diag_frame::read_request(reinterpret_cast<const char *>(c.request.data()),
                                         static_cast<int>(c.request.size()), &req));
    board::GuardedBuffer data(c.data_size);
    const Bytes content = records(c.data_size);
    memcpy(data.data(), content.data(), content.size());
    board::GuardedBuffer rsp(c.rsp_size, kPattern);

    const diag_frame::response r = diag_frame::write_response(
        req, c.ret, std::span(data.data(), data.size()), std::span(rsp.data(), rsp.size()));

    EXPECT_EQ(r.how, c.how);
    EXPECT_EQ(r.length, c.expected.empty() ? -1 : static_cast<int>(c.expected.size()));
    Bytes want = c.expected;
    // Padding the expected frame with the pattern up to rsp_size lets one comparison check both
    // the frame and that the bytes after it were left alone. With no frame expected, the whole
    // buffer must still hold the pattern.
    want.resize(c.rsp_size, kPattern);
    EXPECT_EQ(Bytes(rsp.data(), rsp.data() + rsp.size()), want);
}

INSTANTIATE_TEST_SUITE_P(Frames, Response, testing::ValuesIn(response_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Lengths -1 to 10 are refused. A negative length gets an empty buffer, as casting it to size_t
// would ask for a huge one.
TEST(Request, ShorterThanElevenBytesIsNeverRead) {
    for (int len = -1; len < 11; ++len) {
        board::GuardedBuffer buf(len < 0 ? 0 : static_cast<size_t>(len));
        diag_frame::request req;
        // The fill value shows whether a refused request was copied even in part.
        memset(req.bytes, 0xee, sizeof req.bytes);
        EXPECT_FALSE(diag_frame::read_request(buf.chars(), len, &req)) << len;
        for (unsigned char b : req.bytes) {
            ASSERT_EQ(b, 0xee) << "request of " << len << " bytes was copied";
        }
    }
}

// The len field of this request says 0xbbaa although the buffer holds 11 bytes, and the read still
// succeeds: the field is handed on as it came and not compared with the real length.
TEST(Request, ElevenBytesAtTheEndOfAPageAreReadWhole) {
    board::GuardedBuffer buf(kRequest.size());
    memcpy(buf.data(), kRequest.data(), kRequest.size());
    diag_frame::request req;
    ASSERT_TRUE(diag_frame::read_request(buf.chars(), buf.isize(), &req));
    EXPECT_EQ(Bytes(req.bytes, req.bytes + sizeof req.bytes), kRequest);
    EXPECT_EQ(req.command(), 0x05);
    const MSG_HEAD_T h = req.head();
    EXPECT_EQ(h.seq_num, 0x04030201U);
    EXPECT_EQ(h.len, 0xbbaa);
    EXPECT_EQ(h.type, 0x38);
    EXPECT_EQ(h.subtype, 0x10);
}

// One byte and then four fill 5 of the 6 places, so the two-byte value would need a seventh.
// Neither of its bytes is written, the size stays 5 and the last place keeps the pattern.
TEST(Writer, AnOverflowWritesNothingAndSticks) {
    board::GuardedBuffer out(6, kPattern);
    diag_frame::writer w(std::span(out.data(), out.size()));
    w.put(0x11);
    w.put_le32(0x55443322);
    w.put_le16(0x7766); // one byte short of room
    EXPECT_FALSE(w.ok());
    w.put(0x88); // would fit, but the writer has failed
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.size(), 5U);
    EXPECT_EQ(Bytes(out.data(), out.data() + 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, kPattern}));
}

} // namespace
