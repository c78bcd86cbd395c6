#include "station/storage/time_text.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace station {
namespace {

// Digits where the form has them, its marks elsewhere: strptime alone takes
// "2026-1-2" and more than four digits of a year.
bool shaped(const std::string &text, const char *form) {
    if (text.size() < std::strlen(form))
        return false;
    for (std::size_t i = 0; form[i] != '\0'; ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (form[i] == 'd' ? !digit : text[i] != form[i])
            return false;
    }
    return true;
}

// The fields name a real day and time: timegm moves 30 February to March.
bool real(const std::tm &fields) {
    std::tm check = fields;
    check.tm_sec = fields.tm_sec == 60 ? 59 : fields.tm_sec; // a leap second is kept
    const std::time_t t = timegm(&check);
    std::tm back{};
    return gmtime_r(&t, &back) != nullptr && back.tm_year == fields.tm_year &&
           back.tm_mon == fields.tm_mon && back.tm_mday == fields.tm_mday &&
           back.tm_hour == fields.tm_hour && back.tm_min == fields.tm_min;
}

// "2026-12-24" and an optional "T06:00" / " 06:00" and ":05": the fields, and
// where the text goes on.
std::optional<std::size_t> read_fields(const std::string &text, std::tm &fields, bool clock_only) {
    fields = std::tm{};
    if (!shaped(text, "dddd-dd-dd") || strptime(text.c_str(), "%Y-%m-%d", &fields) == nullptr)
        return std::nullopt;
    std::size_t at = 10;
    if (at == text.size())
        return at;
    if (text[at] != 'T' && (clock_only || text[at] != ' '))
        return std::nullopt;
    const std::string clock = text.substr(at + 1);
    if (!shaped(clock, "dd:dd"))
        return std::nullopt;
    const bool secs = shaped(clock, "dd:dd:dd");
    if (clock_only && !secs)
        return std::nullopt;
    std::tm t = fields;
    if (strptime(clock.c_str(), secs ? "%H:%M:%S" : "%H:%M", &t) == nullptr)
        return std::nullopt;
    fields.tm_hour = t.tm_hour;
    fields.tm_min = t.tm_min;
    fields.tm_sec = secs ? t.tm_sec : 0;
    return at + 1 + (secs ? 8 : 5);
}

enum class Form { utc, minute, second, day, zone, offset };

std::string format(const std::tm &fields, Form form) {
    char out[96];
    std::size_t n = 0;
    // Each form a literal, so the compiler checks it.
    switch (form) {
    case Form::utc:
        n = std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &fields);
        break;
    case Form::minute:
        n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &fields);
        break;
    case Form::second:
        n = std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &fields);
        break;
    case Form::day:
        n = std::strftime(out, sizeof out, "%A %d %B %Y", &fields);
        break;
    case Form::zone:
        n = std::strftime(out, sizeof out, "%Z", &fields);
        break;
    case Form::offset:
        n = std::strftime(out, sizeof out, "%z", &fields);
        break;
    }
    return {out, n};
}

std::string canonical_of(const std::tm &fields, int millis) {
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03dZ", millis);
    return format(fields, Form::utc) + ms;
}

std::tm local_of(const std::string &canonical) {
    const std::time_t t = static_cast<std::time_t>(epoch_ms(canonical) / 1000);
    std::tm fields{};
    localtime_r(&t, &fields);
    return fields;
}

std::string zone_name_set; // the name given to use_time_zone

} // namespace

std::optional<std::string> canonical_time(const std::string &text) {
    std::tm fields{};
    const auto end = read_fields(text, fields, true);
    if (!end)
        return std::nullopt;
    std::size_t at = *end;
    int millis = 0;
    if (at > 10) { // a time of day, which ends in Z
        if (at < text.size() && text[at] == '.') {
            // Milliseconds kept, finer digits dropped: the records carry no more.
            const std::size_t first = ++at;
            int scale = 100;
            while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) {
                millis += (text[at] - '0') * scale;
                scale /= 10;
                ++at;
            }
            if (at == first)
                return std::nullopt;
        }
        if (at + 1 != text.size() || text[at] != 'Z')
            return std::nullopt;
    }
    if (!real(fields))
        return std::nullopt;
    return canonical_of(fields, millis);
}

std::string hour_of(const std::string &canonical) {
    return canonical.substr(0, 13) + ":00:00Z";
}

std::int64_t epoch_ms(const std::string &canonical) {
    std::tm fields{};
    if (!read_fields(canonical, fields, true))
        return 0;
    const std::int64_t millis = canonical.size() >= 23 ? std::atoi(canonical.c_str() + 20) : 0;
    return static_cast<std::int64_t>(timegm(&fields)) * 1000 + millis;
}

std::string utc_text_of(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm fields{};
    gmtime_r(&t, &fields);
    return canonical_of(fields, static_cast<int>(ms % 1000));
}

bool use_time_zone(const std::string &name) {
    if (!name.empty()) {
        // glibc takes a name it cannot find for UTC without a word.
        const char *dir = std::getenv("TZDIR");
        const std::string file =
            std::string(dir != nullptr ? dir : "/usr/share/zoneinfo") + "/" + name;
        struct stat st {};
        if (name.find("..") != std::string::npos || name.front() == '/' ||
            ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return false;
        ::setenv("TZ", name.c_str(), 1);
    }
    ::tzset();
    zone_name_set = name;
    return true;
}

std::string time_zone_name() {
    if (!zone_name_set.empty())
        return zone_name_set;
    if (const char *tz = std::getenv("TZ"); tz != nullptr && *tz != '\0')
        return tz;
    const std::time_t now = std::time(nullptr);
    std::tm fields{};
    localtime_r(&now, &fields);
    return "local (" + format(fields, Form::zone) + ")";
}

std::optional<std::string> line_time(const std::string &text) {
    if (!text.empty() && text.back() == 'Z')
        return canonical_time(text);
    std::tm fields{};
    const auto end = read_fields(text, fields, false);
    if (!end || *end != text.size() || !real(fields))
        return std::nullopt;
    fields.tm_isdst = -1; // the zone's own rule for that day
    const std::time_t t = std::mktime(&fields);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return utc_text_of(static_cast<std::int64_t>(t) * 1000);
}

std::optional<std::string> end_of_day(const std::string &date) {
    std::tm fields{};
    const auto end = read_fields(date, fields, false);
    if (!end || *end != 10 || !real(fields))
        return std::nullopt;
    ++fields.tm_mday; // mktime carries it into the next month or year
    fields.tm_isdst = -1;
    const std::time_t t = std::mktime(&fields);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    return utc_text_of(static_cast<std::int64_t>(t) * 1000);
}

std::string local_text(const std::string &canonical, bool seconds) {
    return format(local_of(canonical), seconds ? Form::second : Form::minute);
}

std::string local_day(const std::string &canonical) {
    std::tm fields = local_of(canonical);
    std::string day = format(fields, Form::day);
    // "Thursday 04 ..." reads as "Thursday 4 ...".
    if (const auto at = day.find(" 0"); at != std::string::npos)
        day.erase(at + 1, 1);
    return day;
}

std::string local_offset(const std::string &canonical) {
    const std::string z = format(local_of(canonical), Form::offset); // "+0100"
    return z.size() == 5 ? z.substr(0, 3) + ":" + z.substr(3) : z;
}

} // namespace station
