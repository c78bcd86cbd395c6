// Diagnostic frames: the request's fixed part in, the response out.
#include "module/diag_frame.h"

#include <string.h>

namespace diag_frame {

namespace {

uint32_t le32_at(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16_at(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

// Fields are read byte by byte at the struct's own offsets, so neither the host's byte order nor
// the unaligned start at offset 1 matters.
MSG_HEAD_T request::head() const {
    const unsigned char *h = bytes + head_offset;
    MSG_HEAD_T head;
    head.seq_num = le32_at(h + offsetof(MSG_HEAD_T, seq_num));
    head.len = le16_at(h + offsetof(MSG_HEAD_T, len));
    head.type = h[offsetof(MSG_HEAD_T, type)];
    head.subtype = h[offsetof(MSG_HEAD_T, subtype)];
    return head;
}

bool read_request(const char *buf, int len, request *out) {
    // The sign is tested first: a negative len cast to size_t would become huge and pass the size
    // check.
    if (len < 0 || static_cast<size_t>(len) < sizeof out->bytes) {
        return false;
    }
    memcpy(out->bytes, buf, sizeof out->bytes);
    return true;
}

void writer::put(unsigned char byte) {
    put_bytes(std::span(&byte, 1));
}

void writer::put_le16(uint16_t value) {
    const unsigned char b[] = {static_cast<unsigned char>(value),
                               static_cast<unsigned char>(value >> 8)};
    put_bytes(b);
}

void writer::put_le32(uint32_t value) {
    const unsigned char b[] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    put_bytes(b);
}

void writer::put_bytes(std::span<const unsigned char> bytes) {
    // pos_ never passes out_.size(), so the subtraction cannot wrap, while pos_ + bytes.size()
    // could. The flag is sticky, so a short put after a failed one cannot leave a frame with a
    // gap.
    if (overflow_ || bytes.size() > out_.size() - pos_) {
        overflow_ = true;
        return;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) {
        memcpy(out_.data() + pos_, bytes.data(), bytes.size());
    }
    pos_ += bytes.size();
}

response write_response(const request &req, int ret, std::span<const unsigned char> data,
                        std::span<unsigned char> rsp) {
    if (rsp.size() < response_min) {
        return {-1, outcome::no_room};
    }
    outcome how = outcome::written;
    size_t n = ret > 0 ? static_cast<size_t>(ret) : 0;
    // The subtraction relies on the response_min check above. With a 100-byte rsp up to 90 data
    // bytes fit; a ret of 120 sends a 10-byte frame with result 1.
    if (n > data.size() || n > rsp.size() - response_min) {
        how = outcome::data_dropped;
        n = 0;
    }
    const unsigned char result =
        ret < 0 || how == outcome::data_dropped ? result_fail : result_pass;
    const MSG_HEAD_T head = req.head();

    writer w(rsp);
    w.put(req.bytes[0]);
    w.put_le32(head.seq_num);
    // The length covers header and data but neither delimiter: 280 data bytes give 288 in a frame
    // of 290.
    w.put_le16(static_cast<uint16_t>(sizeof(MSG_HEAD_T) + n));
    w.put(head.type);
    w.put(result);
    w.put_bytes(data.first(n));
    w.put(closing_delimiter);
    if (!w.ok()) {
        // Not reached after the checks above; never hand back a length past rsp.
        return {-1, outcome::no_room};
    }
    return {static_cast<int>(w.size()), how};
}

} // namespace diag_frame
