// The listings, packed records, type-8 text and band check on any table
// contents: names and BSSIDs without terminators, any integers, any wifinum;
// the cores on buffers of any size, the module's entries on buffers exactly as
// large as their contract asks. Lengths and integer bytes are checked too.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <span>
#include <vector>

#include "module/ap_encode.h"
#include "module/wifi_vrek.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Each input draws one boolean that sends it to either the encoding cores or the module's entries.
// The cores get 0 to 24 made-up entries and a heap buffer of 0 to 2100 bytes; the entries get the
// exported table, count and band flag, filled from the input. Both paths prefill the buffer with
// this byte, make the call, then compare the return value with a length worked out here without
// the encoder's help. A broken expectation aborts, which libFuzzer reports together with the
// input.
constexpr unsigned char fill = 0xa5;

void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken promise: %s\n", what);
        abort();
    }
}

// With n of 0 the answer is true, so a result that fills its buffer exactly passes the check on
// the bytes behind it.
bool untouched(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != fill) {
            return false;
        }
    }
    return true;
}

wifi_ap_t entry(FuzzedDataProvider &in) {
    wifi_ap_t ap;
    const std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(sizeof ap);
    // Near the end of the input ConsumeBytes returns fewer bytes than asked for; zeroing first
    // gives the rest of the record a defined value.
    memset(&ap, 0, sizeof ap);
    if (!raw.empty()) {
        memcpy(&ap, raw.data(), raw.size());
    }
    // The six bytes are passed by value before snprintf writes, so formatting over their own field
    // is sound. The text takes 17 characters and a terminator; raw bytes behind it stay as drawn.
    if (in.ConsumeBool()) {
        // A BSSID as the results give it, so the byte values get exercised.
        snprintf(reinterpret_cast<char *>(ap.bssid), sizeof ap.bssid,
                 "%02x:%02x:%02x:%02x:%02x:%02x", ap.bssid[0], ap.bssid[1], ap.bssid[2],
                 ap.bssid[3], ap.bssid[4], ap.bssid[5]);
    }
    return ap;
}

size_t field_len(const unsigned char *f, size_t max) {
    return strnlen(reinterpret_cast<const char *>(f), max);
}

// A null buffer of size 0 makes snprintf only count: -45 gives 3.
size_t decimal_len(int32_t v) {
    return static_cast<size_t>(snprintf(nullptr, 0, "%d", v));
}

// Each byte is widened before its shift, so a high top byte never reaches a sign bit. Bytes 6c 09
// 00 00 give 0x96c, which is 2412.
uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The text's length: one line per entry whose name has a terminator.
size_t expected_text_len(std::span<const wifi_ap_t> aps, bool &any) {
    size_t len = 0;
    any = false;
    for (const wifi_ap_t &ap : aps) {
        const size_t n = field_len(ap.name, sizeof ap.name);
        // A name that fills its whole field has no terminator; such an entry adds no line and does
        // not set `any`.
        if (n == sizeof ap.name) {
            continue;
        }
        any = true;
        // Three spaces and a newline join the four fields. For lab, 2412, -45 and a full BSSID
        // that is 3+1+4+1+3+1+17+1 = 31. The BSSID is measured one byte short of its field, so an
        // unterminated one counts as 31 characters.
        len += n + 1 + decimal_len(ap.frequency) + 1 + decimal_len(ap.sig_level) + 1 +
               field_len(ap.bssid, sizeof ap.bssid - 1) + 1;
    }
    return len;
}

void check_records(unsigned type, std::span<const wifi_ap_t> aps, const unsigned char *out,
                   size_t size, int ret) {
    const size_t record = ap_encode::record_size(type);
    // The zero test must come first, since it guards the division. With 14-byte records and 27
    // bytes, 27 / 14 is 1, too few for two entries; a partial result is not accepted.
    if (record == 0 || size / record < aps.size()) {
        require(ret == -1 && untouched(out, size), "no room or no records: -1, nothing written");
        return;
    }
    require(ret == static_cast<int>(record * aps.size()), "record size times entries");
    // The check before this one has fixed `ret` as non-negative and within `size`, so the
    // subtraction cannot wrap.
    require(untouched(out + ret, size - static_cast<size_t>(ret)), "nothing past the records");
    for (size_t i = 0; i < aps.size(); ++i) {
        const unsigned char *r = out + i * record;
        if (type == WIFI_SHOW_AP_BSSID_RSSI) {
            // The integer follows the six BSSID bytes. Casting the field to unsigned compares bit
            // patterns, so -45 must read back as 0xffffffd3.
            require(le32(r + 6) == static_cast<uint32_t>(aps[i].sig_level), "signal level LE");
        } else if (type == WIFI_SHOW_AP_BSSID_RSSI_FREQ) {
            require(le32(r + 6) == static_cast<uint32_t>(aps[i].frequency), "frequency LE");
            require(le32(r + 10) == static_cast<uint32_t>(aps[i].sig_level), "signal level LE");
        }
    }
}

void check_text(std::span<const wifi_ap_t> aps, const char *out, size_t size, int ret,
                size_t before) {
    // Size 0 is tested first because size - 1 would wrap to a huge value. The rule reserves a
    // longest line for every entry, skipped ones included, plus one terminator.
    if (size == 0 || (size - 1) / ap_encode::text_line_max < aps.size()) {
        require(ret == -1, "no room for the text: -1");
        return;
    }
    bool any = false;
    const size_t want = expected_text_len(aps, any);
    // When no entry qualifies, the result is the length of the text that was already in the
    // buffer.
    require(ret == static_cast<int>(any ? want : before), "text length");
    require(static_cast<size_t>(ret) <= size, "text within the buffer");
    // A return equal to `size` is possible when nothing qualified and the old text had no
    // terminator; testing that first keeps out[ret] inside the buffer.
    require(static_cast<size_t>(ret) == size || out[ret] == '\0', "text terminated");
}

void fuzz_cores(FuzzedDataProvider &in) {
    std::vector<wifi_ap_t> aps(in.ConsumeIntegralInRange<size_t>(0, 24));
    for (wifi_ap_t &ap : aps) {
        ap = entry(in);
    }
    const unsigned type = in.ConsumeIntegralInRange<unsigned>(0, 10);
    const size_t size = in.ConsumeIntegralInRange<size_t>(0, 2100);
    // The block has exactly `size` bytes, so a sanitizer can catch a write just past it.
    const std::unique_ptr<unsigned char[]> out(new unsigned char[size]);
    memset(out.get(), fill, size);

    // The listing has no result to compare; the call is here for its reads of unterminated fields
    // and unknown types.
    ap_encode::list(type, aps);
    if (type == WIFI_SHOW_AP_ALL_INFO) {
        // What was there before: an empty text, or text without a terminator.
        size_t before = size;
        // The fill byte is not zero, so unless the first byte is cleared here the earlier text
        // runs to the end of the buffer.
        if (size > 0 && in.ConsumeBool()) {
            out[0] = 0;
            before = 0;
        }
        const int ret = ap_encode::encode_text(aps, {reinterpret_cast<char *>(out.get()), size});
        check_text(aps, reinterpret_cast<char *>(out.get()), size, ret, before);
    } else {
        const int ret = ap_encode::encode_records(type, aps, {out.get(), size});
        check_records(type, aps, out.get(), size, ret);
    }
}

// The module's entries on the exported table, wifinum anything at all.
void fuzz_entries(FuzzedDataProvider &in) {
    for (wifi_ap_t &ap : sAPs) {
        ap = entry(in);
    }
    wifinum = in.ConsumeIntegral<int>();
    wifi5G_flag = in.ConsumeIntegral<int>();
    const unsigned type = in.ConsumeIntegral<unsigned>() % 12;
    // The expected entries are those the count can really cover: -5 gives none and 1000 gives 20.
    const std::span<const wifi_ap_t> aps(sAPs, static_cast<size_t>(std::clamp(wifinum, 0, 20)));

    // Exactly what the contract asks, so a byte past it is caught.
    const size_t record = ap_encode::record_size(type);
    // Room is for the full table whatever the count says: 14-byte records need 14 * 20 = 280
    // bytes.
    const size_t size = record != 0 ? record * WIFI_MAX_APS : ap_encode::text_capacity;
    const std::unique_ptr<unsigned char[]> buf(new unsigned char[size]);
    memset(buf.get(), fill, size);
    // The text encoder reads what is already there when no entry qualifies, so the buffer must
    // start as an empty string.
    buf[0] = 0;
    char *rsp = in.ConsumeBool() ? reinterpret_cast<char *>(buf.get()) : nullptr;

    multiple_show_result(type, in.ConsumeIntegralInRange<unsigned>(0, 20));
    const int ret = wifi_show_result(type, rsp);
    // The order of these branches is part of the check: an empty table gives -1 even when the
    // buffer is null.
    if (wifinum < 1) {
        require(ret == -1, "empty table: -1");
    } else if (rsp == nullptr) {
        require(ret == 0, "no buffer: 0");
    } else if (record != 0) {
        require(ret == static_cast<int>(record * aps.size()), "records of the entries");
    } else if (type == WIFI_SHOW_AP_ALL_INFO) {
        bool any = false;
        const size_t want = expected_text_len(aps, any);
        require(ret == static_cast<int>(any ? want : 0), "text of the entries");
    } else {
        // Byte 0 was cleared above and no longer holds the fill, so it is compared separately.
        require(ret == 0 && buf[0] == 0 && untouched(buf.get() + 1, size - 1),
                "no encoding: 0, buffer untouched");
    }

    int g2 = 0;
    int g5 = 0;
    // Anything above 4000 counts as the 5 GHz band and the rest as 2.4 GHz, including zero and
    // negative frequencies from the input.
    for (const wifi_ap_t &ap : aps) {
        (ap.frequency > 4000 ? g5 : g2)++;
    }
    // One 2.4 GHz entry is needed in every case; a 5 GHz entry is needed only while the flag is
    // nonzero.
    const bool pass = g2 > 0 && (wifi5G_flag == 0 || g5 > 0);
    require(wifi_ap_type_check() == (pass ? 0 : -1), "band check");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        fuzz_cores(in);
    } else {
        fuzz_entries(in);
    }
    return 0;
}
