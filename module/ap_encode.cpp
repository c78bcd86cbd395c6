// Listing lines, packed records and the type-8 text of the access-point table.
#include "module/ap_encode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "host/report.h"

namespace ap_encode {

namespace {

const char *chars(const unsigned char *text) {
    return reinterpret_cast<const char *>(text);
}

// Text of a field up to its first zero byte, at most `max` bytes: the SSID may
// fill its 32 bytes, the BSSID is kept to 31 whatever the table holds.
int text_len(const unsigned char *field, size_t max) {
    return static_cast<int>(strnlen(chars(field), max));
}
int name_len(const wifi_ap_t &ap) {
    return text_len(ap.name, sizeof ap.name);
}
int bssid_len(const wifi_ap_t &ap) {
    return text_len(ap.bssid, sizeof ap.bssid - 1);
}

// Pads the SSID to 32 columns so that the BSSIDs line up; the other listing lines separate their
// fields with tabs.
void line_bssid_only(const wifi_ap_t &ap) {
    wifi_report("%-32.*s    %.*s\n", name_len(ap), chars(ap.name), bssid_len(ap), chars(ap.bssid));
}
void line_bssid_rssi(const wifi_ap_t &ap) {
    wifi_report("%.*s\t%.*s\t%d\n", name_len(ap), chars(ap.name), bssid_len(ap), chars(ap.bssid),
                ap.sig_level);
}
// Signal level comes before frequency here, while the packed record of the same type carries
// frequency first.
void line_bssid_rssi_freq(const wifi_ap_t &ap) {
    wifi_report("%.*s\t%d\t%d\n", bssid_len(ap), chars(ap.bssid), ap.sig_level, ap.frequency);
}
void line_ssid_bssid_freq(const wifi_ap_t &ap) {
    wifi_report("%.*s\t%.*s\t%d\n", name_len(ap), chars(ap.name), bssid_len(ap), chars(ap.bssid),
                ap.frequency);
}
void line_all_info(const wifi_ap_t &ap) {
    wifi_report("%.*s\t%.*s\t%d\t%d\n", name_len(ap), chars(ap.name), bssid_len(ap),
                chars(ap.bssid), ap.frequency, ap.sig_level);
}

// The integers a record carries after its BSSID, in order.
enum class item : uint8_t { none, frequency, sig_level };

// One row per show type: list() uses `line`, while encode_records() and report_record() walk
// `after_bssid`.
struct layout {
    unsigned type;
    // Slots left out of an initializer become item::none, the zero enumerator, and the loops over
    // this array add nothing for them.
    std::array<item, 2> after_bssid; // for records
    size_t record_size;              // 0: no records
    void (*line)(const wifi_ap_t &ap);
};

// The record sizes come to 6, 10 and 14 bytes. The last two rows can be listed but have no
// records.
constexpr layout layouts[] = {
    {WIFI_SHOW_AP_BSSID_ONLY, {}, bssid_num, line_bssid_only},
    {WIFI_SHOW_AP_BSSID_RSSI, {item::sig_level}, bssid_num + sig_level_num, line_bssid_rssi},
    {WIFI_SHOW_AP_BSSID_RSSI_FREQ,
     {item::frequency, item::sig_level},
     bssid_num + freq_num + sig_level_num,
     line_bssid_rssi_freq},
    {WIFI_SHOW_AP_SSID_BSSID_FREQ, {}, 0, line_ssid_bssid_freq},
    {WIFI_SHOW_AP_ALL_INFO, {}, 0, line_all_info},
};

// A record's size is its BSSID and the integers after it, and fits record_max.
constexpr bool record_sizes_add_up() {
    for (const layout &l : layouts) {
        size_t size = bssid_num;
        for (const item it : l.after_bssid) {
            size += it == item::frequency ? freq_num : it == item::sig_level ? sig_level_num : 0;
        }
        // Rows without records are exempt, as their computed size would still be the 6 bytes of
        // the BSSID. For WIFI_SHOW_AP_BSSID_RSSI the sum is 6 + 4 = 10.
        if (l.record_size != 0 && (l.record_size != size || size > record_max)) {
            return false;
        }
    }
    return true;
}
static_assert(record_sizes_add_up());

// The result points into the constant table, so it stays valid for the whole run; an unknown type
// gives nullptr, which callers must test.
const layout *find_layout(unsigned type) {
    for (const layout &l : layouts) {
        if (l.type == type) {
            return &l;
        }
    }
    return nullptr;
}

// Bounded writer with explicit little-endian puts; a put that does not fit is
// dropped and remembered.
class byte_writer {
  public:
    explicit byte_writer(std::span<unsigned char> out) : out_(out) {}

    void put(uint8_t b) {
        if (pos_ < out_.size()) {
            out_[pos_++] = b;
        } else {
            overflow_ = true;
        }
    }
    void put_le32(int32_t v) {
        // Shifting the unsigned form emits the two's complement bytes, lowest first: -50 is
        // 0xFFFFFFCE and goes out as CE FF FF FF.
        const auto u = static_cast<uint32_t>(v);
        for (unsigned shift = 0; shift < 32; shift += 8) {
            put(static_cast<uint8_t>(u >> shift));
        }
    }
    [[nodiscard]] size_t size() const { return pos_; }
    [[nodiscard]] bool overflow() const { return overflow_; }

  private:
    std::span<unsigned char> out_;
    size_t pos_ = 0;
    bool overflow_ = false;
};

// Reads the finished bytes back from `r`, which must hold a whole record of layout `l`; `at` has
// to advance by the same widths the encoder wrote.
void report_record(const layout &l, const unsigned char *r) {
    wifi_report("BSSID %2x,%2x,%2x,%2x,%2x,%2x", r[0], r[1], r[2], r[3], r[4], r[5]);
    size_t at = bssid_num;
    for (const item it : l.after_bssid) {
        const unsigned char *v = r + at;
        switch (it) {
        case item::frequency:
            wifi_report("frequency %02x,%02x,%02x,%02x,", v[0], v[1], v[2], v[3]);
            at += freq_num;
            break;
        case item::sig_level:
            wifi_report("signal level %02x,%02x,%02x,%02x,", v[0], v[1], v[2], v[3]);
            at += sig_level_num;
            break;
        case item::none:
            break;
        }
    }
}

} // namespace

uint8_t bssid_byte(const wifi_ap_t &ap, size_t k) {
    // The zero fill and the 31-byte limit of bssid_len() leave a terminator after the copy, which
    // strtol needs because the table's field may have none.
    char text[sizeof ap.bssid] = {};
    const auto len = static_cast<size_t>(bssid_len(ap));
    memcpy(text, ap.bssid, len);
    // Each byte takes two digits and a separator: in "02:1a:33", k = 1 starts at character 3, and
    // strtol stops at the next colon, giving 0x1a.
    const size_t at = 3 * k;
    if (at >= len) {
        return 0;
    }
    return static_cast<uint8_t>(static_cast<unsigned long>(strtol(text + at, nullptr, 16)));
}

void list(unsigned type, std::span<const wifi_ap_t> aps) {
    const layout *l = find_layout(type);
    if (l == nullptr) {
        return;
    }
    for (const wifi_ap_t &ap : aps) {
        l->line(ap);
    }
}

size_t record_size(unsigned type) {
    const layout *l = find_layout(type);
    return l == nullptr ? 0 : l->record_size;
}

int encode_records(unsigned type, std::span<const wifi_ap_t> aps, std::span<unsigned char> out) {
    const layout *l = find_layout(type);
    // The zero test must precede the division. Dividing the room, rather than multiplying the
    // count, cannot overflow: 30 bytes hold 30 / 14 = 2 of the largest records, so three entries
    // are refused. No entries at all pass and yield 0.
    if (l == nullptr || l->record_size == 0 || out.size() / l->record_size < aps.size()) {
        return -1;
    }
    byte_writer w(out);
    for (const wifi_ap_t &ap : aps) {
        // Remembers where this record begins, so that report_record() can show it once all its
        // bytes are in place.
        const size_t start = w.size();
        for (size_t k = 0; k < bssid_num; ++k) {
            w.put(bssid_byte(ap, k));
        }
        for (const item it : l->after_bssid) {
            if (it == item::frequency) {
                w.put_le32(ap.frequency);
            } else if (it == item::sig_level) {
                w.put_le32(ap.sig_level);
            }
        }
        if (w.overflow()) {
            return -1; // cannot happen after the size check above
        }
        report_record(*l, out.data() + start);
    }
    return static_cast<int>(w.size());
}

int encode_text(std::span<const wifi_ap_t> aps, std::span<char> out) {
    // The empty test comes first because size() - 1 would wrap around on zero. One byte is set
    // aside for the terminator: with 88 bytes per line, 177 bytes take two entries and 176 only
    // one.
    if (out.empty() || (out.size() - 1) / text_line_max < aps.size()) {
        return -1;
    }
    size_t pos = 0;
    for (const wifi_ap_t &ap : aps) {
        const int n = name_len(ap);
        // A length equal to the whole field means no zero byte was found. Skipping leaves `pos`
        // alone, so the next accepted entry takes this one's place; the longest SSID written is 31
        // bytes, as text_line_max counts.
        if (n == static_cast<int>(sizeof ap.name)) {
            wifi_report(" ssid is invalid, skip it, ssid:%.*s\n", n, chars(ap.name));
            continue;
        }
        // Each piece is at most 44 characters, well inside the room checked above.
        char *piece = out.data() + pos;
        // snprintf returns the length it wanted to write, so adding it to `pos` is right only
        // because the check above rules out truncation. The next piece overwrites this one's
        // terminator.
        int w = snprintf(piece, out.size() - pos, "%.*s %d ", n, chars(ap.name), ap.frequency);
        wifi_report("wifi_info=%s", piece);
        pos += static_cast<size_t>(w);
        piece = out.data() + pos;
        w = snprintf(piece, out.size() - pos, "%d %.*s\n", ap.sig_level, bssid_len(ap),
                     chars(ap.bssid));
        wifi_report("wifi_info=%s", piece);
        pos += static_cast<size_t>(w);
    }
    // Equals `pos` once a line has been written, since no piece contains a zero byte. With every
    // entry skipped, `out` is untouched and its earlier text is measured and reported instead.
    const auto len = static_cast<int>(strnlen(out.data(), out.size()));
    wifi_report("WiFi test, rsp wifi_info buff=\n%.*s\n", len, out.data());
    return len;
}

} // namespace ap_encode
