// The record's times: UTC with milliseconds, "2026-12-24T21:00:00.123Z".
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace rec {

using WallClock = std::chrono::system_clock;
// Milliseconds since 1970: the clock's own nanoseconds end in 2262.
using UtcMillis = std::chrono::time_point<WallClock, std::chrono::milliseconds>;

std::string utc_text(WallClock::time_point t);

// The time a text names, when it is exactly the form above and a real moment
// from 1970 to 9999 (no 30 February, no hour 24).
std::optional<UtcMillis> parse_utc(const std::string &text);

} // namespace rec
