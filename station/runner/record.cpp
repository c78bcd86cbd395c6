/*
 * Builds the station's own records and picks out the records a command prints. make_record() fills
 * the full record layout, taking a fresh id, UTC times and a log made fit for JSON from the
 * helpers here. record_of_line() goes the other way and checks only the fields the station relies
 * on, handing back the parsed object whole.
 */
#include "station/runner/record.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace station {

using nlohmann::json;

std::string utc_text(WallClock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    // Seconds and milliseconds come from the same count, so they agree: 1500 ms gives second 1 and
    // ".500".
    const std::time_t secs = static_cast<std::time_t>(ms.count() / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return buf;
}

std::string new_run_id() {
    unsigned char b[16];
    std::size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
    // `got` until all 16 are there.
    while (got < sizeof b) {
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error("getrandom failed: no run id can be made");
        got += static_cast<std::size_t>(n);
    }
    // Sets the version and variant bits of a version 4 UUID: 0xa7 in byte 6 becomes 0x47, 0xf3 in
    // byte 8 becomes 0xb3.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the closing null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

// Needed because the JSON library's default dump throws on bad UTF-8, and a log holds raw command
// output whose tail may start inside a character.
std::string valid_utf8(const std::string &text) {
    // The library's own replacement (U+FFFD per bad byte), through a round trip.
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
        .get<std::string>();
}

json make_record(const MadeRecord &made) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(made.end - made.start).count();
    // What the station cannot know is null or empty, but its key is still there. Lists of
    // string-keyed pairs become JSON objects here. A negative duration, possible when the wall
    // clock is set back, is written as 0.
    return json{
        {"schema", "merrow-record/1"},
        {"run_id", new_run_id()},
        {"station", made.station},
        {"board",
         {{"id", made.board},
          {"mac", nullptr},
          {"machine_id", nullptr},
          {"serial", nullptr},
          {"hostname", nullptr}}},
        {"host", {{"name", "merrow-station"}, {"version", "0.1"}}},
        {"plugin", nullptr},
        {"limits_file", made.limits_file ? json(*made.limits_file) : json(nullptr)},
        {"start", utc_text(made.start)},
        {"end", utc_text(made.end)},
        {"duration_ms", ms < 0 ? 0 : ms},
        {"steps", json::array()},
        {"measurements",
         {{"access_points", json::array()},
          {"wifi5g_capable", nullptr},
          {"count_per_band", {{"2.4", 0}, {"5", 0}}}}},
        {"limits", json::array()},
        {"outcome", made.outcome},
        {"cause", made.cause},
        {"log", made.log.empty() ? json(nullptr) : json(valid_utf8(made.log))},
    };
}

std::optional<json> record_of_line(const std::string &line) {
    // Cheap test first: most lines are steps.
    if (line.find("merrow-record/1") == std::string::npos)
        return std::nullopt;
    // With exceptions off, a broken line gives a discarded value, which is no object.
    json j = json::parse(line, nullptr, false);
    if (!j.is_object())
        return std::nullopt;
    const auto schema = j.find("schema");
    const auto run_id = j.find("run_id");
    const auto outcome = j.find("outcome");
    // Each end() test must come before its iterator is used.
    if (schema == j.end() || *schema != "merrow-record/1" || run_id == j.end() ||
        !run_id->is_string() || run_id->get<std::string>().empty() || outcome == j.end() ||
        !outcome->is_string())
        return std::nullopt;
    return j;
}

} // namespace station
