// The byte work of diagnostic frames, on storage the caller owns: the fixed
// part of a request read from fixed offsets, and the response written through
// a bounds-checked writer. service.cpp runs the operations around them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "host/morve.h"

namespace diag_frame {

constexpr size_t head_offset = 1; // after the opening delimiter
constexpr size_t command_offset = head_offset + sizeof(MSG_HEAD_T);
// Opening delimiter, header, command byte and the byte after it.
constexpr size_t request_min = command_offset + 2;
// Opening delimiter, header and closing delimiter: a response without data.
constexpr size_t response_min = command_offset + 1;
constexpr size_t data_max = 2048; // the handler's work buffer
constexpr size_t response_max = response_min + data_max;
constexpr unsigned char closing_delimiter = 0x7E;

// Result byte of a response, in the place of the header's subtype.
constexpr unsigned char result_pass = 0;
constexpr unsigned char result_fail = 1;

// Bytes 0 to 10 of a request, the only ones the handler looks at.
struct request {
    unsigned char bytes[request_min];

    [[nodiscard]] unsigned char command() const { return bytes[command_offset]; }
    [[nodiscard]] MSG_HEAD_T head() const;
};

// Copies the fixed part of the `len`-byte request `buf` into `out`. False, and
// nothing read, when the request is shorter than request_min bytes.
[[nodiscard]] bool read_request(const char *buf, int len, request *out);

// Appends bytes at the next position of a buffer it is given. A put that would
// not fit writes nothing and makes every later put fail as well.
class writer {
  public:
    explicit writer(std::span<unsigned char> out) : out_(out) {}

    void put(unsigned char byte);
    void put_le16(uint16_t value);
    void put_le32(uint32_t value);
    void put_bytes(std::span<const unsigned char> bytes);

    [[nodiscard]] size_t size() const { return pos_; }
    [[nodiscard]] bool ok() const { return !overflow_; }

  private:
    std::span<unsigned char> out_;
    size_t pos_ = 0;
    bool overflow_ = false;
};

enum class outcome {
    written,      // as the operation's result says
    data_dropped, // the data would not fit (or ret claimed more than `data`): result 1, no data
    no_room,      // not even a response without data fits: nothing written
};

struct response {
    int length; // bytes written, -1 when nothing was
    outcome how;
};

// Writes the response to `req` for an operation's result `ret` into `rsp`:
// the request's opening delimiter, seq_num and type, len = 8 + n, the result
// (1 for a negative ret, else 0), the first n = ret bytes of `data` when ret is
// positive, and the closing delimiter.
[[nodiscard]] response write_response(const request &req, int ret,
                                      std::span<const unsigned char> data,
                                      std::span<unsigned char> rsp);

} // namespace diag_frame
