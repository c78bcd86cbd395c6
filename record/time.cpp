#include "record/time.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace rec {

std::string utc_text(WallClock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Before 1970 the remainder is negative: step back a whole second.
    long long secs = ms / 1000, rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        --secs;
    }
    const auto seconds = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char date[48];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03dZ", date, static_cast<int>(rest));
    return text;
}

std::optional<UtcMillis> parse_utc(const std::string &text) {
    // Fixed width: "YYYY-MM-DDTHH:MM:SS.mmmZ".
    if (text.size() != 24 || text[19] != '.' || text[23] != 'Z')
        return std::nullopt;
    for (std::size_t i : {20, 21, 22})
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    const std::string whole = text.substr(0, 19);
    std::tm tm{};
    const char *end = strptime(whole.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr || *end != '\0')
        return std::nullopt;
    const std::time_t secs = timegm(&tm);
    if (secs < 0)
        return std::nullopt;
    // strptime takes "9" for "09" and timegm rolls 31 April into May: only a
    // text that comes back the same names a real moment.
    std::tm back{};
    char again[32];
    if (gmtime_r(&secs, &back) == nullptr ||
        std::strftime(again, sizeof again, "%Y-%m-%dT%H:%M:%S", &back) == 0 || whole != again)
        return std::nullopt;
    const int ms = (text[20] - '0') * 100 + (text[21] - '0') * 10 + (text[22] - '0');
    return UtcMillis(std::chrono::milliseconds(static_cast<long long>(secs) * 1000 + ms));
}

} // namespace rec
