#include "morve_host/answer.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "host/morve.h"
#include "module/wifi_vrek.h"

namespace morve_host {

namespace {

constexpr size_t head_at = 1;
constexpr size_t command_at = head_at + sizeof(MSG_HEAD_T);
constexpr size_t result_at = head_at + offsetof(MSG_HEAD_T, subtype);
constexpr size_t frame_overhead = command_at + 1; // delimiters and header

// Signal levels are negative: the bytes c9 ff ff ff read as 0xffffffc9 and become -55.
int32_t le32_signed(const unsigned char *p) {
    return static_cast<int32_t>(le32(p));
}

std::string bssid_of(const unsigned char *p) {
    // Six pairs of digits, five colons and the terminator make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4],
                  p[5]);
    return text;
}

std::optional<int32_t> decimal(const std::string &text) {
    int32_t value = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that does not fit, so ptr != end rejects "12x". A
    // minus sign is accepted, a plus sign is not, and a value beyond 32 bits sets ec.
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// The first reason an answer cannot be read is the one kept.
void unreadable(Answer &a, Reading why, const std::string &detail) {
    if (a.reading == Reading::read) {
        a.reading = why;
        a.detail = detail;
    }
}

// Records of show types 3, 5 and 6: BSSID, then signal, or frequency and signal.
bool decode_records(Answer &a, unsigned char show, const unsigned char *data, size_t n) {
    const size_t size = show == WIFI_SHOW_AP_BSSID_ONLY   ? 6
                        : show == WIFI_SHOW_AP_BSSID_RSSI ? 10
                                                          : 14;
    if (n % size != 0) {
        unreadable(a, Reading::bad_data,
                   std::to_string(n) + " data bytes are not whole records of " +
                       std::to_string(size));
        return false;
    }
    for (size_t at = 0; at < n; at += size) {
        const unsigned char *r = data + at;
        AccessPoint ap{bssid_of(r), {}, {}, {}};
        if (show == WIFI_SHOW_AP_BSSID_RSSI) {
            ap.signal = le32_signed(r + 6);
        } else if (show == WIFI_SHOW_AP_BSSID_RSSI_FREQ) {
            ap.frequency = le32_signed(r + 6);
            ap.signal = le32_signed(r + 10);
        }
        a.aps.push_back(ap);
    }
    return true;
}

} // namespace

uint32_t le32(const unsigned char *p) {
    // Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

Bytes build_request(uint32_t seq, unsigned char type, unsigned char subtype,
                    unsigned char command) {
    // Eight header bytes and the command byte give 9; the two delimiters are not counted, so the
    // whole frame has 11 bytes.
    const uint16_t len = sizeof(MSG_HEAD_T) + 1;
    return {frame_delimiter,
            static_cast<unsigned char>(seq),
            static_cast<unsigned char>(seq >> 8),
            static_cast<unsigned char>(seq >> 16),
            static_cast<unsigned char>(seq >> 24),
            static_cast<unsigned char>(len),
            static_cast<unsigned char>(len >> 8),
            type,
            subtype,
            command,
            frame_delimiter};
}

void decode_text(Answer &a, const std::string &text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string row = text.substr(start, end - start);
        a.rows.push_back(row);
        start = end + 1;
        // The SSID may hold blanks: take the three numbers and the BSSID from the right.
        const size_t b = row.rfind(' ');
        const size_t s =
            b == std::string::npos || b == 0 ? std::string::npos : row.rfind(' ', b - 1);
        const size_t f =
            s == std::string::npos || s == 0 ? std::string::npos : row.rfind(' ', s - 1);
        if (f == std::string::npos) {
            unreadable(a, Reading::bad_data, "text row without four fields: " + row);
            continue;
        }
        const auto frequency = decimal(row.substr(f + 1, s - f - 1));
        const auto signal = decimal(row.substr(s + 1, b - s - 1));
        if (!frequency || !signal) {
            unreadable(a, Reading::bad_data, "text row with a bad number: " + row);
            continue;
        }
        a.aps.push_back({row.substr(b + 1), signal, frequency, row.substr(0, f)});
    }
}

void decode_frame(Answer &a, const Bytes &response, size_t capacity) {
    a.reading = Reading::read;
    a.detail.clear();
    if (a.returned < 0) {
        unreadable(a, Reading::no_response,
                   "no response frame (" + std::to_string(a.returned) + ")");
        return;
    }
    const auto n = static_cast<size_t>(a.returned);
    if (n > capacity) {
        unreadable(a, Reading::beyond_buffer,
                   "length " + std::to_string(n) + " beyond the buffer of " +
                       std::to_string(capacity));
        return;
    }
    a.response.assign(response.begin(), response.begin() + static_cast<ptrdiff_t>(n));
    if (n < frame_overhead) {
        unreadable(a, Reading::too_short,
                   "response of " + std::to_string(n) + " bytes is shorter than a frame");
        return;
    }
    const unsigned char *r = a.response.data();
    a.seq = le32(r + head_at);
    a.len = r[head_at + 4] | r[head_at + 5] << 8;
    a.result = r[result_at];
    a.data_bytes = n - frame_overhead;
    if (a.request.size() >= command_at &&
        (r[0] != a.request[0] || le32(a.request.data() + head_at) != *a.seq ||
         r[head_at + offsetof(MSG_HEAD_T, type)] !=
             a.request[head_at + offsetof(MSG_HEAD_T, type)])) {
        unreadable(a, Reading::mismatch, "delimiter, seq_num or type differs from the request's");
    } else if (static_cast<size_t>(*a.len) + 2 != n) {
        unreadable(a, Reading::bad_length,
                   "len " + std::to_string(*a.len) + " does not match the length " +
                       std::to_string(n));
    } else if (r[n - 1] != frame_delimiter) {
        unreadable(a, Reading::no_delimiter, "no closing delimiter");
    }
    // Only a passed operation's data describes access points.
    if (a.reading != Reading::read || *a.result != 0 || a.data_bytes == 0 ||
        a.request.size() <= command_at) {
        return;
    }
    const unsigned char show = a.request[command_at];
    const unsigned char *data = r + command_at;
    if (show == WIFI_SHOW_AP_BSSID_ONLY || show == WIFI_SHOW_AP_BSSID_RSSI ||
        show == WIFI_SHOW_AP_BSSID_RSSI_FREQ) {
        decode_records(a, show, data, a.data_bytes);
    } else if (show == WIFI_SHOW_AP_ALL_INFO) {
        decode_text(a, std::string(reinterpret_cast<const char *>(data), a.data_bytes));
    } else {
        unreadable(a, Reading::bad_data,
                   std::to_string(a.data_bytes) + " data bytes for command " +
                       std::to_string(show));
    }
}

void decode_at(Answer &a, const char *rsp, size_t capacity) {
    a.reading = Reading::read;
    a.detail.clear();
    a.at_response.assign(rsp, strnlen(rsp, capacity));
    if (a.returned >= 0 && static_cast<size_t>(a.returned) != a.at_response.size()) {
        unreadable(a, Reading::bad_at_length,
                   "returned " + std::to_string(a.returned) + " for a text of " +
                       std::to_string(a.at_response.size()) + " bytes");
        return;
    }
    decode_text(a, a.at_response);
}

std::string hex(const Bytes &bytes) {
    std::string text;
    char pair[4];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

} // namespace morve_host
