// The show layouts on storage the caller owns: the listing lines of each show
// type, the packed records of types 3, 5 and 6 and the text of type 8, each
// with its reports. show.cpp runs them on the module's table; tests run them on
// their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>

#include "module/wifi_vrek.h"

namespace ap_encode {

// Field widths of the packed records.
constexpr size_t bssid_num = 6;
constexpr size_t sig_level_num = 4;
constexpr size_t freq_num = 4;

// Largest record, and what holds WIFI_MAX_APS of them whatever the type.
constexpr size_t record_max = bssid_num + freq_num + sig_level_num;
constexpr size_t records_capacity = WIFI_MAX_APS * record_max;

// Longest type-8 line: SSID, frequency, signal level, BSSID, their three
// blanks and the newline; the text of WIFI_MAX_APS lines and its terminator.
constexpr size_t text_line_max = 31 + 1 + 11 + 1 + 11 + 1 + 31 + 1;
constexpr size_t text_capacity = WIFI_MAX_APS * text_line_max + 1;

// Byte k (0 to 5) of the BSSID as the records carry it: the low 8 bits of the
// number read in base 16, as strtol does, from character 3k of the text; 0
// past its end. The text is read up to its first zero byte, at most 31 bytes.
[[nodiscard]] uint8_t bssid_byte(const wifi_ap_t &ap, size_t k);

// Prints the listing line of `type` for each entry; nothing for a type without
// a listing. The SSID is never read past its 32 bytes, the BSSID past 31.
void list(unsigned type, std::span<const wifi_ap_t> aps);

// Bytes per record of `type`; 0 for a type without records.
[[nodiscard]] size_t record_size(unsigned type);

// Writes one record of `type` per entry, back to back from out[0], reporting
// each. Returns the bytes written; -1, with nothing written or reported, for a
// type without records or when `out` cannot hold every record.
[[nodiscard]] int encode_records(unsigned type, std::span<const wifi_ap_t> aps,
                                 std::span<unsigned char> out);

// Writes the type-8 text from out[0], a line per entry whose SSID has a
// terminator within its field and a report per skipped one, and returns the
// length of the terminated text then in `out` (what was there when nothing was
// written, read no further than `out`). -1, with nothing written or reported,
// when `out` is shorter than text_line_max bytes per entry and a terminator.
[[nodiscard]] int encode_text(std::span<const wifi_ap_t> aps, std::span<char> out);

} // namespace ap_encode
