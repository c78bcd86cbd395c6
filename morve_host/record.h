// The test record of one run ("merrow-record/1"): data first. The host judges
// each step and limit once, here; the human view and the JSON only render it.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "morve_host/answer.h"

namespace morve_host {

inline constexpr const char *record_schema = "merrow-record/1";

enum class Outcome { pass, fail, error };
const char *outcome_name(Outcome o);

struct BoardIdentity {
    std::optional<std::string> id, mac, machine_id, serial, hostname;
};

struct PluginIdentity {
    std::string path;
    std::optional<std::string> build_id, package_version;
    bool loaded = false, registered = false;
};

struct Step {
    int index = 0;
    std::string name;           // "open", "scan", ..., "frame-7", "bad-command"
    std::optional<int> command; // the command byte; null for AT and bad commands
    std::string text;           // as given
    std::string start;          // UTC, milliseconds
    long duration_ms = 0;
    std::optional<int> returned; // the handler's result; null when none ran
    std::optional<int> result;   // the response's result byte
    Outcome outcome = Outcome::error;
    std::optional<std::string> cause;
    std::string output; // fds 1 and 2 during the handler: the library and its tools
    // Not in the record by themselves: they feed the measurements.
    std::vector<AccessPoint> aps;
    bool operation = false; // an operation of the module ran
};

struct MeasuredAccessPoint {
    std::string bssid;
    std::optional<std::string> ssid;
    std::optional<int> frequency;
    std::optional<std::string> band; // "2.4" or "5"
    std::optional<int> signal;
};

struct Measurements {
    std::vector<MeasuredAccessPoint> access_points; // merged by BSSID, first seen first
    std::optional<bool> wifi5g_capable;             // null: no capability query answered
    std::optional<int> count_2g, count_5g;          // null: no step counted that band
};

struct LimitResult {
    std::string kind; // "band", "reference", "count", "step-time", "run-time"
    std::string name;
    std::optional<std::string> band, ssid, bssid, step;
    // A band limit measures whether the band was seen; the others a number.
    std::optional<bool> seen;
    std::optional<long> measured;
    std::optional<long> min, max;
    Outcome outcome = Outcome::pass; // error: no step measured it
    std::string cause;               // when it does not pass
};

struct Record {
    std::string run_id;
    std::optional<std::string> station;
    BoardIdentity board;
    std::string host_version;
    std::optional<PluginIdentity> plugin;
    std::optional<std::string> limits_file;
    std::string start, end;
    long duration_ms = 0;
    std::vector<Step> steps;
    Measurements measurements;
    std::vector<LimitResult> limits;
    Outcome outcome = Outcome::error;
    std::optional<std::string> cause; // the first of causes
    std::vector<std::string> causes;  // every failed step, then every failed limit
};

nlohmann::json step_json(const Step &s);
nlohmann::json record_json(const Record &r);

// The band of a frequency in MHz, or nullopt when it is in neither.
std::optional<std::string> band_of(int frequency_mhz);

} // namespace morve_host
