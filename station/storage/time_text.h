// Times as the records and the command line give them, in one sortable form.
#pragma once

#include <optional>
#include <string>

namespace station {

// "2026-12-24T20:16:36.1Z", "...:36Z" or a date "2026-12-24" become
// "2026-12-24T20:16:36.100Z" (a date is its midnight, UTC); text that is no
// such time is nullopt. Equal-length text of one form sorts as time does.
std::optional<std::string> canonical_time(const std::string &text);

// The hour a canonical time falls in: "2026-12-24T20:00:00Z".
std::string hour_of(const std::string &canonical);

} // namespace station
