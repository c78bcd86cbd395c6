// Result lines into rows, rows into access-point records.
#include "module/ap_table.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "host/report.h"

namespace ap_table {

namespace {

constexpr char delims1[] = "\n"; // between result lines
constexpr char delims2[] = "\t"; // between the fields of a line

// Fields of a result line, counted from 1 after empty ones are dropped.
enum field : int { f_bssid = 1, f_frequency = 2, f_sig_level = 3, f_flags = 4, f_ssid = 5 };

int32_t decimal(const char *text) {
    return static_cast<int32_t>(strtol(text, nullptr, 10));
}

} // namespace

int store_result_lines(char *text, std::span<row> rows) {
    char *save = nullptr;
    // The first line is the column header, whatever it says.
    if (strtok_r(text, delims1, &save) == nullptr) {
        return 0;
    }
    wifi_report("The top %d WiFi APs info:\nbssid /\tfrequency /\tsignal-level /\tflags /\tssid\n",
                WIFI_MAX_APS);

    int wii = 0;
    for (row &r : rows) {
        const char *line = strtok_r(nullptr, delims1, &save);
        if (line == nullptr) {
            break;
        }
        const size_t n = strnlen(line, row_size - 1);
        memcpy(r, line, n);
        memset(r + n, 0, row_size - n);
        wifi_report("wifiinfo[%d]=%s\n", wii, r);
        ++wii;
    }
    return wii;
}

void parse_rows(std::span<row> rows, std::span<wifi_ap_t> aps) {
    std::fill(aps.begin(), aps.end(), wifi_ap_t{});
    const size_t count = std::min(rows.size(), aps.size());
    for (size_t i = 0; i < count; ++i) {
        wifi_ap_t &ap = aps[i];
        char *save = nullptr;
        int tbline = 1;
        for (char *tok = strtok_r(rows[i], delims2, &save); tok != nullptr;
             tok = strtok_r(nullptr, delims2, &save), ++tbline) {
            switch (tbline) {
            case f_bssid:
                // The last byte of the field stays zero.
                memcpy(ap.bssid, tok, strnlen(tok, sizeof ap.bssid - 1));
                break;
            case f_frequency:
                ap.frequency = decimal(tok);
                break;
            case f_sig_level:
                ap.sig_level = decimal(tok);
                break;
            case f_ssid:
                // A 32-character SSID fills the field with no terminator.
                memcpy(ap.name, tok, strnlen(tok, sizeof ap.name));
                break;
            default: // the flags, and anything after the SSID
                break;
            }
        }
    }
}

} // namespace ap_table
