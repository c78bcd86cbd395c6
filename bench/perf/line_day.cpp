/*
 * Builds made-up test records as JSON from a seeded random engine. line_day draws each run's
 * reference signals, judges them through limit_of and then settles outcome, cause and log;
 * line_week calls it once per working day, rewrites identity, station, signals and steps in place,
 * and adds retests. The draws come from one engine in sequence, so adding or reordering one
 * changes the runs after it for the same seed.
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
// The unclosed comment opener and script tag at the end matter inside a script: HTML parsing then
// no longer takes the next script end tag as the end of the script.
const char *const hostile_log =
    "step scan: scan-timeout\n</script><script>window.__pwned='log'</script>\n<!-- <script>";

struct Reference {
    const char *ssid, *band;
    int min, max, centre;
};
// line_week reads the limits by index 0 and 1, so it relies on two entries here. The centre of
// bench-5g lies 15 above its minimum, so line_week's drop of 15 for st-2 puts the mean right on
// the limit at -60.
const Reference references[] = {{"bench-24", "2.4", -70, -10, -40},
                                {"bench-5g", "5", -60, -15, -45}};

// Takes milliseconds since midnight: 36061005 gives 10:01:01.005. The hour wraps at 24 while the
// date stays fixed.
std::string time_text(long ms) {
    char text[40];
    const long s = ms / 1000;
    std::snprintf(text, sizeof text, "2026-12-24T%02ld:%02ld:%02ld.%03ldZ", s / 3600 % 24,
                  s / 60 % 60, s % 60, ms % 1000);
    return text;
}

// A null signal counts as a failure. The is_number test must come first, because reading an int
// from null throws.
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
    // The max avoids a division by zero when there are no runs. With 1000 runs the step is 28800
    // ms, so run 1 starts at 08:00:28.800.
    const long step_ms = static_cast<long>(8L * 3600 * 1000 / std::max<std::size_t>(runs, 1));
    for (std::size_t i = 0; i < runs; ++i) {
        char run_id[48], board[24], mac[32];
        std::snprintf(run_id, sizeof run_id, "%08x-0000-4000-8000-%012zx", seed, i);
        std::snprintf(board, sizeof board, "b%05zu", i);
        // The low 24 bits of the index fill the last three bytes: run 258 gets 02:00:00:00:01:02.
        std::snprintf(mac, sizeof mac, "02:00:00:%02zx:%02zx:%02zx", i >> 16 & 0xff, i >> 8 & 0xff,
                      i & 0xff);
        const int roll = percent(random);
        std::string outcome = "PASS";
        json cause = nullptr, log = nullptr;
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
        // A failed reference wins over the roll. Otherwise rolls 0 to 3 give the missing 5 GHz
        // cause, 4 and 5 the hostile cause, 6 and 7 a time-out, 8 an abort, and the other 91 of
        // 100 leave the run a PASS.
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
        // The log decides the record's shape: with one, the host is merrow-station, the plugin
        // null and the limits empty, so the signals drawn above are dropped.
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

std::vector<json> line_week(std::size_t per_day, unsigned seed) {
    const int days[] = {21, 22, 24, 25, 26}; // Wednesday 23 off
    std::vector<json> week;
    std::mt19937 random(seed + 1);
    std::uniform_int_distribution<int> percent(0, 99);
    std::size_t serial = 0;
    for (std::size_t d = 0; d < std::size(days); ++d) {
        std::vector<json> day = line_day(per_day, seed + static_cast<unsigned>(d));
        std::vector<json> again;
        for (std::size_t i = 0; i < day.size(); ++i) {
            json &r = day[i];
            // per_day cannot be zero here, as the day would then be empty. With 480 a day, run 1
            // starts at 06:01:00.
            const long start = 6L * 3600 * 1000 +
                               static_cast<long>(i) * 8L * 3600 * 1000 / static_cast<long>(per_day);
            char text[40], id[64], sn[24];
            const long s = start / 1000;
            std::snprintf(text, sizeof text, "2026-12-%02dT%02ld:%02ld:%02ld.%03ldZ", days[d],
                          s / 3600, s / 60 % 60, s % 60, start % 1000);
            std::snprintf(id, sizeof id, "%08x-%04zx-4000-8000-%012zx", seed, d, i);
            std::snprintf(sn, sizeof sn, "SN-%06zu", ++serial);
            const bool st2 = i % 2 == 1;
            r["run_id"] = id;
            r["start"] = text;
            r["end"] = text;
            // Replaces line_day's station, including the hostile name; hostile causes and logs
            // stay.
            r["station"] = st2 ? "st-2" : "st-1";
            r["dut"] = {{"serial", sn}, {"slot", r["board"]["id"]}, {"attempt", 1}};
            for (json &limit : r["limits"]) {
                // The signal is lowered before it is judged again: for bench-5g, -45 becomes -60
                // and still passes, while -46 becomes -61 and fails.
                if (st2 && limit["measured"].is_number())
                    limit["measured"] = limit["measured"].get<int>() - 15;
                const json &m = limit["measured"];
                limit["outcome"] = m.is_number() && m.get<int>() >= limit["min"].get<int>() &&
                                           m.get<int>() <= limit["max"].get<int>()
                                       ? "PASS"
                                       : "FAIL";
            }
            // Other outcomes keep the cause they already have. The empty test guards the two index
            // reads.
            if (r["outcome"] == "PASS" && !r["limits"].empty() &&
                (r["limits"][0]["outcome"] == "FAIL" || r["limits"][1]["outcome"] == "FAIL")) {
                r["outcome"] = "FAIL";
                r["cause"] = "limit-reference";
            }
            r["causes"] = r["cause"].is_null() ? json::array() : json::array({r["cause"]});
            // Records with a log keep line_day's empty step list. The scan step repeats the run's
            // outcome and cause, so both must be final by now.
            if (r["log"].is_null())
                r["steps"] = {{{"index", 0},
                               {"name", "open"},
                               {"duration_ms", 900},
                               {"outcome", "PASS"},
                               {"cause", nullptr},
                               {"output", "up\n"}},
                              {{"index", 1},
                               {"name", "scan"},
                               {"duration_ms", 4100},
                               {"outcome", r["outcome"]},
                               {"cause", r["cause"]},
                               {"output", r["outcome"] == "PASS" ? "" : "scan: missing AP\n"}}};
            // Tested again within the hour on the other station.
            if (r["outcome"] != "PASS" && percent(random) < 80 && i + 20 < day.size()) {
                // The copy keeps the serial, which ties it to the first attempt.
                json retest = r;
                // Index 9 is the first digit of the day group, 0 in each original since d is at
                // most 4, so 0003 becomes 1003 and the ids stay distinct.
                retest["run_id"] = std::string(id).replace(9, 1, "1");
                retest["outcome"] = "PASS";
                retest["cause"] = nullptr;
                retest["causes"] = json::array();
                retest["dut"]["attempt"] = 2;
                // Held apart from day, since growing that vector here could invalidate r and would
                // feed retests back into the loop.
                again.push_back(std::move(retest));
                again.back()["start"] = day[i + 20]["start"];
            }
        }
        for (json &r : again) {
            // Just after the run whose start it takes.
            std::string start = r["start"];
            start[22] = static_cast<char>(start[22] == '9' ? '8' : start[22] + 1);
            r["start"] = start;
            r["station"] = r["station"] == "st-1" ? "st-2" : "st-1";
        }
        // Retests follow the day's first attempts instead of being sorted in by time.
        week.insert(week.end(), day.begin(), day.end());
        week.insert(week.end(), again.begin(), again.end());
    }
    return week;
}

} // namespace perf
