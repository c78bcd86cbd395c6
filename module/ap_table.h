// The cores of the scan results, on storage the caller owns: the result lines
// of a reply into text rows, and text rows into access-point records. scan.cpp
// runs them on the module's table; tests run them on their own.
#pragma once

#include <stddef.h>

#include <span>

#include "module/wifi_vrek.h"

namespace ap_table {

// A stored result line: at most 255 characters of text, always terminated.
constexpr size_t row_size = 256;
using row = char[row_size];

// Splits the terminated reply `text` into lines in place, skips the column
// header (reporting the listing head once it is met) and copies the following
// non-empty lines into `rows`, one each, until all rows are used; a line longer
// than 255 characters keeps its first 255. Rows past the count returned are
// left alone. Returns the number of rows stored.
[[nodiscard]] int store_result_lines(char *text, std::span<row> rows);

// Zeroes all of `aps`, then splits each of the first `aps.size()` rows (or all
// of `rows`, whichever is fewer) into tab-separated fields in place and fills
// the record of the same index: field 1 the BSSID, 2 the frequency, 3 the
// signal level, 5 the SSID. Empty fields do not count.
void parse_rows(std::span<row> rows, std::span<wifi_ap_t> aps);

} // namespace ap_table
