/*
 * Builds the records the storage tests write, and reads histories back for them to compare. A test
 * fills a RunSpec and make_record turns it into the full JSON; batch_record derives a RunSpec from
 * a number and goes the same way. Nothing here depends on the clock or on chance, so a test can
 * build a record again and compare it with what was stored. counts_of says how many rows such a
 * record needs, and oldest_first joins the pages of a history.
 */
#include "tests/station/storage/records.h"

#include <cstdio>

namespace storage_test {

using nlohmann::json;

namespace {

// make_record takes these modulo 5, so a sixth step is "open" again; a change in their number has
// to be made there too.
const char *const step_names[] = {"open", "scan", "show-all", "band-check", "close"};

// Spreads the low 24 bits of n over the last three octets: 300 is 0x12c and gives
// 02:00:00:00:01:2c. Numbers that differ within those bits give different addresses.
std::string bssid(int n) {
    char text[24];
    std::snprintf(text, sizeof text, "02:00:00:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff,
                  n & 0xff);
    return text;
}

} // namespace

// n goes in as twelve hex digits, so run_id(26) ends in 00000000001a and the ids of growing n also
// sort in that order as text.
std::string run_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012x", static_cast<unsigned>(n));
    return text;
}

// A name with a colon is taken for a BSSID, any other for an SSID; the other field is null.
json reference(const std::string &name, const std::string &band, std::optional<int> measured,
               int min, std::optional<int> max) {
    // Both bounds are inclusive and a missing max leaves the top open. With -70 to -10, -40 holds
    // and -75 does not; nothing measured never holds.
    const bool held = measured && *measured >= min && (!max || *measured <= *max);
    return {{"kind", "reference"},
            {"name", name},
            {"band", band},
            {"ssid", name.find(':') == std::string::npos ? json(name) : json(nullptr)},
            {"bssid", name.find(':') == std::string::npos ? json(nullptr) : json(name)},
            {"step", nullptr},
            {"measured", measured ? json(*measured) : json(nullptr)},
            {"unit", "dBm"},
            {"min", min},
            {"max", max ? json(*max) : json(nullptr)},
            {"outcome", held ? "PASS" : "FAIL"}};
}

// A spec with a log gives a record the station made itself: its steps and access_points are then
// ignored, and board MAC, host name and plugin are null.
json make_record(const RunSpec &run) {
    const bool station_made = run.log.has_value();
    json steps = json::array();
    for (int i = 0; !station_made && i < run.steps; ++i) {
        const bool last = i + 1 == run.steps;
        // The last step alone carries the run's outcome and cause; those before it pass. A run of
        // no steps shows its failure at the top level alone.
        const bool failed = last && run.outcome != "PASS";
        steps.push_back({{"index", i},
                         {"name", step_names[i % 5]},
                         {"command", i % 5 + 1},
                         {"text", std::to_string(i % 5 + 1)},
                         {"start", run.start},
                         {"duration_ms", 100 + i},
                         {"returned", 0},
                         {"result", failed ? 1 : 0},
                         {"outcome", failed ? run.outcome : "PASS"},
                         {"cause", failed && run.cause ? json(*run.cause) : json(nullptr)},
                         {"output", last ? run.last_output : ""}});
    }
    json aps = json::array();
    int per_band[2] = {0, 0};
    for (int i = 0; !station_made && i < run.access_points; ++i) {
        // The bands alternate from 2.4 GHz, so five access points count as 3 and 2; per_band keeps
        // count_per_band in agreement with the list.
        const bool five = i % 2 == 1;
        ++per_band[five ? 1 : 0];
        aps.push_back({{"bssid", bssid(i)},
                       {"ssid", i % 3 == 2 ? json(nullptr) : json("ap-" + std::to_string(i))},
                       {"frequency", five ? 5180 : 2412},
                       {"band", five ? "5" : "2.4"},
                       {"signal", -30 - i}});
    }
    // Nested braces of string-first pairs become objects. Empty lists are spelled json::array(),
    // because an empty pair of braces would become null.
    return {
        {"schema", "merrow-record/1"},
        {"run_id", run.id},
        {"station", run.station ? json(*run.station) : json(nullptr)},
        {"board",
         {{"id", run.board},
          {"mac", station_made ? json(nullptr) : json("02:00:00:00:00:01")},
          {"machine_id", nullptr},
          {"serial", nullptr},
          {"hostname", station_made ? json(nullptr) : json("board")}}},
        {"dut", {{"serial", nullptr}, {"slot", nullptr}, {"attempt", nullptr}}},
        {"host", {{"name", station_made ? "merrow-station" : "morve-host"}, {"version", "0.1"}}},
        {"plugin", station_made ? json(nullptr)
                                : json{{"path", "/usr/lib/libmerrow.so"},
                                       {"build_id", "0123abcd"},
                                       {"package_version", "0.1-1"},
                                       {"loaded", true},
                                       {"registered", true}}},
        {"limits_file", run.limits.empty() ? json(nullptr) : json("limits.toml")},
        {"plan",
         {{"name", nullptr},
          {"version", nullptr},
          {"limits_sha256", nullptr},
          {"limits_content", nullptr},
          {"commands", json::array()}}},
        {"start", run.start},
        {"end", run.start},
        {"duration_ms", run.duration_ms},
        {"steps", steps},
        {"measurements",
         {{"access_points", aps},
          {"wifi5g_capable", station_made ? json(nullptr) : json(true)},
          {"count_per_band", {{"2.4", per_band[0]}, {"5", per_band[1]}}},
          {"units", {{"signal", "dBm"}, {"frequency", "MHz"}, {"count_per_band", "count"}}}}},
        {"limits", run.limits},
        {"outcome", run.outcome},
        {"cause", run.cause ? json(*run.cause) : json(nullptr)},
        {"causes", run.cause ? json::array({*run.cause}) : json::array()},
        {"log", run.log ? json(*run.log) : json(nullptr)}};
}

// Takes each property from n by a different remainder. Record 5 at scale 1 is on board b5, FAIL
// with "no-5ghz-ap", and has 2 steps, 5 access points and 3 limits. A scale multiplies the lists
// and the last output.
json batch_record(int n, int scale) {
    static const char *const outcomes[] = {"PASS", "FAIL", "PASS", "ERROR"};
    static const char *const causes[] = {nullptr, "no-5ghz-ap", nullptr, "bad-command"};
    RunSpec run;
    run.id = run_id(n);
    run.board = "b" + std::to_string(n % 16);
    char start[32];
    // Time runs one second per n, within hours 8 to 19: 3725 gives 09:02:05.725.
    std::snprintf(start, sizeof start, "2026-12-24T%02d:%02d:%02d.%03dZ", 8 + n / 3600 % 12,
                  n / 60 % 60, n % 60, n % 1000);
    run.start = start;
    run.duration_ms = 900 + n % 300;
    run.outcome = outcomes[n % 4];
    // A string cannot be made from a null pointer, so a passing run leaves cause unset.
    if (causes[n % 4] != nullptr)
        run.cause = causes[n % 4];
    run.steps = (2 + n % 5) * scale;
    run.access_points = (n % 7) * scale;
    // Measured values run from -40 to -59 and so stay within -70 to -10: these limits pass even
    // where the run fails.
    for (int i = 0; i < (1 + n % 3) * scale; ++i)
        run.limits.push_back(reference("ref-" + std::to_string(i), "2.4", -40 - n % 20, -70, -10));
    run.last_output = std::string(static_cast<std::size_t>(200 * scale), 'x');
    return make_record(run);
}

// Reads the lists in the order of Counts' fields. The record must have them: reading a missing key
// of a const json is undefined.
Counts counts_of(const json &record) {
    return {static_cast<long>(record["steps"].size()),
            static_cast<long>(record["measurements"]["access_points"].size()),
            static_cast<long>(record["limits"].size())};
}

// history() gives the newest first and then, from the mark in older, what came before. Seven
// records come as 3, 3 and 1; the last page has no mark and ends the loop. The whole is reversed
// at the end.
std::vector<nlohmann::json> oldest_first(station::Storage &storage, const std::string &key) {
    std::vector<nlohmann::json> all;
    std::optional<std::string> older;
    do {
        // Small pages, so a test of a few records crosses pages too.
        station::HistoryPage page = storage.history(key, 3, older);
        all.insert(all.end(), page.records.begin(), page.records.end());
        older = page.older;
    } while (older);
    return {all.rbegin(), all.rend()};
}

} // namespace storage_test
