/*
 * Reads a time by its digits at fixed positions, checks each range and prints the numbers back in
 * one fixed-width form. A bare date leaves the clock fields at zero, which makes it midnight. The
 * hour label is cut from the front of that form, so it expects text that is already canonical.
 */
#include "station/storage/time_text.h"

#include <cctype>
#include <cstdio>
#include <string_view>

namespace station {
namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int &value) {
    // A span past the end fails here, so a caller may ask before it has checked the text's length.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0)
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

bool leap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must already be 1 to 12, as it indexes the table.
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

} // namespace

std::optional<std::string> canonical_time(const std::string &text) {
    const std::string_view t(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (!digits(t, 0, 4, year) || t.size() < 10 || t[4] != '-' || !digits(t, 5, 2, month) ||
        t[7] != '-' || !digits(t, 8, 2, day))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in(year, month))
        return std::nullopt;
    if (t.size() > 10) {
        // The length test comes first because the fixed indexes reach 19.
        if (t.size() < 20 || t[10] != 'T' || !digits(t, 11, 2, hour) || t[13] != ':' ||
            !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
            return std::nullopt;
        // Second 60 is let through for leap seconds.
        if (hour > 23 || minute > 59 || second > 60)
            return std::nullopt;
        std::size_t at = 19;
        if (t[at] == '.') {
            // Milliseconds kept, finer digits dropped: the records carry no more.
            std::size_t first = ++at;
            int scale = 100;
            while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at])) != 0) {
                millis += (t[at] - '0') * scale;
                // ".1234" adds 100, 20 and 3, then nothing, as the scale has reached 0.
                scale /= 10;
                ++at;
            }
            if (at == first)
                return std::nullopt;
        }
        // Exactly one character must be left before it is read, and it must be Z.
        if (at + 1 != t.size() || t[at] != 'Z')
            return std::nullopt;
    }
    char out[32];
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour,
                  minute, second, millis);
    return std::string(out);
}

std::string hour_of(const std::string &canonical) {
    return canonical.substr(0, 13) + ":00:00Z";
}

} // namespace station
