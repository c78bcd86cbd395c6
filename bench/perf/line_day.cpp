/*
 * Makes up the records of a day from one seeded generator. Each run draws a roll and a duration,
 * then for each reference a chance of being missed and, if it is seen, a signal. The outcome is
 * chosen from those draws by a fixed priority and the record is put together last. All draws share
 * the generator, so adding, removing or reordering one changes the records that follow it for the
 * same seed.
 */
#include "bench/perf/line_day.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>

namespace perf {

using nlohmann::json;

namespace {

// Texts from boards and stations are outside input: some try to end the
// page's script or add markup.
const char *const stations[] = {"st-1", "st-2",
                                "st-3</script><script>window.__pwned='station'</script>"};
const char *const hostile_cause = "<img src=x onerror=\"window.__pwned='cause'\">";
const char *const hostile_log =
    "step scan: scan-timeout\n</script><script>window.__pwned='log'</script>\n<!-- <script>";

struct Reference {
    const char *ssid, *band;
    int min, max, centre;
};
// The distance from centre to limit sets how often a reference fails. With a deviation of 9,
// bench-24 has 30 dB of room on both sides and rarely leaves its range; bench-5g has just 15 below
// its centre and does so now and then.
const Reference references[] = {{"bench-24", "2.4", -70, -10, -40},
                                {"bench-5g", "5", -60, -15, -45}};

// Takes milliseconds since midnight; the day is fixed and the hour wraps at 24. 28805800 gives the
// time 08:00:05.800.
std::string time_text(long ms) {
    char text[40];
    const long s = ms / 1000;
    std::snprintf(text, sizeof text, "2026-12-24T%02ld:%02ld:%02ld.%03ldZ", s / 3600 % 24,
                  s / 60 % 60, s % 60, ms % 1000);
    return text;
}

// A null signal means the reference was not seen and fails. is_number() has to come first, because
// get<int>() throws on null. Both limits are inclusive: -70 still passes for bench-24.
json limit_of(const Reference &ref, const json &signal) {
    const bool pass =
        signal.is_number() && signal.get<int>() >= ref.min && signal.get<int>() <= ref.max;
    return {{"kind", "reference"}, {"name", ref.ssid},
            {"band", ref.band},    {"ssid", ref.ssid},
            {"bssid", nullptr},    {"step", nullptr},
            {"measured", signal},  {"min", ref.min},
            {"max", ref.max},      {"outcome", pass ? "PASS" : "FAIL"}};
}

} // namespace

std::vector<json> line_day(std::size_t runs, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> percent(0, 99);
    std::normal_distribution<double> spread(0, 9);
    std::normal_distribution<double> test_time(5800, 400);
    std::vector<json> day;
    day.reserve(runs);
    // Eight hours of the day from 08:00, the runs spread evenly over them.
    const long first_ms = 8L * 3600 * 1000;
    // The max keeps zero runs from dividing by zero. 1000 runs start 28800 ms apart.
    const long step_ms = static_cast<long>(8L * 3600 * 1000 / std::max<std::size_t>(runs, 1));
    for (std::size_t i = 0; i < runs; ++i) {
        char run_id[48], board[24], mac[32];
        // The identifiers come from the seed and the index, not from the generator. Run 258 gets
        // board b00258 and a MAC ending in 00:01:02; the three index bytes keep MACs distinct for
        // up to 16777216 runs.
        std::snprintf(run_id, sizeof run_id, "%08x-0000-4000-8000-%012zx", seed, i);
        std::snprintf(board, sizeof board, "b%05zu", i);
        std::snprintf(mac, sizeof mac, "02:00:00:%02zx:%02zx:%02zx", i >> 16 & 0xff, i >> 8 & 0xff,
                      i & 0xff);
        const int roll = percent(random);
        std::string outcome = "PASS";
        json cause = nullptr, log = nullptr;
        // A normal distribution has no lower bound, so the floor of one second keeps durations
        // positive.
        long duration = std::max(1000L, static_cast<long>(test_time(random)));
        json limits = json::array();
        bool reference_failed = false;
        for (const Reference &ref : references) {
            // One run in fifty does not see the reference at all.
            const json signal = percent(random) < 2
                                    ? json(nullptr)
                                    : json(static_cast<int>(ref.centre + spread(random)));
            limits.push_back(limit_of(ref, signal));
            reference_failed = reference_failed || limits.back()["outcome"] == "FAIL";
        }
        // A failed reference outranks the roll. Otherwise rolls 0 to 3 lack a 5 GHz access point,
        // 4 and 5 carry the markup cause, 6 and 7 time out, 8 is aborted, and 9 to 99 stay PASS.
        if (reference_failed) {
            outcome = "FAIL";
            cause = "limit-reference";
        } else if (roll < 4) {
            outcome = "FAIL";
            cause = "no-5ghz-ap";
        } else if (roll < 6) {
            outcome = "FAIL";
            cause = hostile_cause;
        } else if (roll < 8) {
            outcome = "ERROR";
            cause = "time-out";
            duration = 120000;
            log = hostile_log;
        } else if (roll < 9) {
            outcome = "ABORTED";
            cause = "aborted";
            log = "board-run: stopped\nwifi_eut: <b>bold</b> & done, ü";
        }
        // The time-out and aborted branches are the ones that set a log. Their records are shaped
        // as written by the station: another host name, no plugin and no limits, even though
        // limits were drawn above.
        const bool station_made = !log.is_null();
        const long start = first_ms + static_cast<long>(i) * step_ms;
        day.push_back(
            {{"schema", "merrow-record/1"},
             {"run_id", run_id},
             {"station", stations[i % std::size(stations)]},
             {"board",
              {{"id", board},
               {"mac", mac},
               {"machine_id", nullptr},
               {"serial", nullptr},
               {"hostname", nullptr}}},
             {"host",
              {{"name", station_made ? "merrow-station" : "morve-host"}, {"version", "0.1"}}},
             {"plugin", station_made ? json(nullptr)
                                     : json({{"path", "/usr/lib/merrow/libmerrow.so"},
                                             {"build_id", "0123abcd"},
                                             {"package_version", "0.1"},
                                             {"loaded", true},
                                             {"registered", true}})},
             {"limits_file", "limits.toml"},
             {"start", time_text(start)},
             {"end", time_text(start + duration)},
             {"duration_ms", duration},
             {"steps", json::array()},
             {"measurements",
              {{"access_points", json::array()},
               {"wifi5g_capable", true},
               {"count_per_band", {{"2.4", 0}, {"5", 0}}}}},
             {"limits", station_made ? json::array() : limits},
             {"outcome", outcome},
             {"cause", cause},
             {"log", log}});
    }
    return day;
}

} // namespace perf
