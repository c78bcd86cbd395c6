// The record's times: UTC with milliseconds, "2026-12-24T21:00:00.123Z".
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace rec {

using WallClock = std::chrono::system_clock;

std::string utc_text(WallClock::time_point t);

// The time a text names, when it is exactly the form above and a real moment
// (no 30 February, no hour 24).
std::optional<WallClock::time_point> parse_utc(const std::string &text);

} // namespace rec
