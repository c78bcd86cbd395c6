// What the stand-in answers: the scenario, read from a JSON file (see
// bench/scenarios/README.md for the format).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace standin {

struct AccessPoint {
    std::string bssid;
    int frequency = 0; // MHz
    int signal = 0;    // dBm
    std::string flags;
    std::string ssid;
};

enum class Capability { dual_band, band_2_4ghz, fail, empty };
enum class ScanOutcome { ok, fail_busy, fail, cancelled };

// An unsolicited message of a scan: without a delay it goes just before the
// results event, with one that long after the "SCAN".
struct ScanEvent {
    std::string text;
    std::optional<int> delay_ms;
};

struct Scenario {
    std::string source = "built-in"; // where it came from, for the log
    std::vector<AccessPoint> access_points;
    Capability capability = Capability::dual_band;
    std::vector<ScanOutcome> scan{ScanOutcome::ok}; // one per SCAN, the last repeats
    int results_delay_ms = 300;
    // Unset: one CTRL-EVENT-BSS-ADDED per access point on the first scan.
    std::optional<std::vector<ScanEvent>> events_before_results;
    bool results_event = true;
    std::map<std::string, std::vector<std::string>> replies; // one per call, the last repeats
    std::set<std::string> no_reply;
    std::map<std::string, int> reply_delay_ms;
    std::map<std::string, std::vector<std::string>> push_before_reply;
    std::optional<long> exit_after_commands;
};

struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The built-in answers, the same as the bundled "dual_band".
Scenario default_scenario();

// Throws ScenarioError naming the offending key.
Scenario parse_scenario(const nlohmann::json &document);

// From WPA_STANDIN_SCENARIO (a path, or a bare name looked up as
// $BOARD_SCENARIOS/<name>.json); unset: $BOARD_SCENARIOS/dual_band.json, or
// the built-in answers without BOARD_SCENARIOS. Throws ScenarioError.
Scenario load_scenario_from_environment();

} // namespace standin
