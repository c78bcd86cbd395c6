// The test record of one run ("merrow-record/1"), as the host makes it and
// the station reads and keeps it: data only; the codec writes and checks it.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace rec {

inline constexpr const char *schema_name = "merrow-record/1";

enum class Outcome { pass, fail, error, aborted };
const char *outcome_name(Outcome o);
std::optional<Outcome> outcome_of(const std::string &name);

// Whether `cause` may stand for a run or step of outcome `o` (none for PASS).
bool cause_allowed(Outcome o, const std::string &cause);
// Every cause any outcome allows.
bool cause_known(const std::string &cause);

// An access point as far as one answer describes it (the host's working data).
struct AccessPoint {
    std::string bssid;
    std::optional<int32_t> signal;
    std::optional<int32_t> frequency;
    std::optional<std::string> ssid;
};

struct BoardIdentity {
    std::optional<std::string> id, mac, machine_id, serial, hostname;
};

// The unit under test as the line knows it, apart from the board's own identity.
struct Dut {
    std::optional<std::string> serial, slot;
    std::optional<int> attempt;
};

struct PluginIdentity {
    std::optional<std::string> path;
    std::optional<std::string> build_id, package_version;
    bool loaded = false, registered = false;
};

// What was run against which limits.
struct Plan {
    std::optional<std::string> name, version;
    std::optional<std::string> limits_sha256, limits_content;
    std::vector<std::string> commands;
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
    std::optional<int> frequency;    // MHz
    std::optional<std::string> band; // "2.4" or "5"
    std::optional<int> signal;       // dBm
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
    Outcome outcome = Outcome::pass; // pass, fail, or error when nothing measured it
    std::string cause;               // when it does not pass
};

// The unit of a limit's numbers: "dBm", "count", "ms"; null for a band's seen.
std::optional<std::string> unit_of_limit(const std::string &kind);

struct Record {
    std::string run_id;
    std::optional<std::string> station;
    BoardIdentity board;
    Dut dut;
    std::string host_name = "morve-host"; // or "merrow-station" for its own
    std::string host_version;
    std::optional<PluginIdentity> plugin;
    std::optional<std::string> limits_file;
    Plan plan;
    std::string start, end;
    long duration_ms = 0;
    std::vector<Step> steps;
    Measurements measurements;
    std::vector<LimitResult> limits;
    Outcome outcome = Outcome::error;
    std::optional<std::string> cause; // the first of causes
    std::vector<std::string> causes;
    std::optional<std::string> log;
};

// The band of a frequency in MHz, or nullopt when it is in neither.
std::optional<std::string> band_of(int frequency_mhz);

} // namespace rec
