// Times as the records and the command line give them, in one sortable form,
// and as the line reads them: in its own time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace station {

// "2026-12-24T20:16:36.1Z", "...:36Z" or a date "2026-12-24" become
// "2026-12-24T20:16:36.100Z" (a date is its midnight, UTC); text that is no
// such time is nullopt. Equal-length text of one form sorts as time does.
std::optional<std::string> canonical_time(const std::string &text);

// The hour a canonical time falls in: "2026-12-24T20:00:00Z".
std::string hour_of(const std::string &canonical);

// Milliseconds since 1970 of a canonical time.
std::int64_t epoch_ms(const std::string &canonical);
// The canonical time of milliseconds since 1970.
std::string utc_text_of(std::int64_t ms);

// The line's time zone for what follows: an IANA name ("Europe/Berlin"), or
// "" for the machine's own. False, changing nothing, for a name the system
// does not know.
bool use_time_zone(const std::string &name);
// The zone as a page or table names it: "Europe/Berlin", or "local (CET)".
std::string time_zone_name();

// A time on the command line, in the line's zone unless it ends in Z: a date
// ("2026-12-24", its midnight there), "2026-12-24T06:00" or "2026-12-24 06:00:00",
// or UTC "2026-12-24T05:00:00Z". Canonical UTC, or nullopt for no such time.
std::optional<std::string> line_time(const std::string &text);
// The midnight that ends the line's day `date` ("2026-12-24"), canonical UTC.
std::optional<std::string> end_of_day(const std::string &date);

// A canonical time in the line's zone: "2026-12-24 06:00" (with ":05" seconds
// when asked), and that day's heading "Thursday 24 December 2026".
std::string local_text(const std::string &canonical, bool seconds = false);
std::string local_day(const std::string &canonical);
// The zone's offset at that time, "+01:00".
std::string local_offset(const std::string &canonical);

} // namespace station
