// Limits a line sets on a run, read from a small TOML file that line software
// writes: bands that must be seen, reference access points with a signal
// window, a least count of access points per band, and time budgets.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morve_host {

struct ReferenceLimit {
    std::optional<std::string> ssid, bssid; // at least one
    std::string band;                       // "2.4" or "5"
    std::optional<int> signal_min, signal_max;
    size_t line = 0; // of its [[reference]]
};

struct Limits {
    std::vector<std::string> required_bands; // "2.4", "5"
    std::vector<ReferenceLimit> references;
    std::map<std::string, int> min_per_band; // "2.4"/"5" -> count
    std::optional<long> max_step_ms, max_run_ms;
    // Where the band and count limits are written, for a refusal that names them.
    size_t required_line = 0, min_per_band_line = 0;
    // [plan]: which test plan these limits belong to.
    std::optional<std::string> plan_name, plan_version;
    std::string content; // the file as read, for the record's digest
};

// Larger than any plan a line writes; the record carries the content whole.
inline constexpr size_t most_limits_bytes = size_t{64} << 10;

// The path that names standard input, and how its messages name it.
inline constexpr const char *limits_stdin = "-";
inline constexpr const char *limits_stdin_name = "(standard input)";

// nullopt with error "PATH:LINE: reason" when the file cannot be read, is
// larger than most_limits_bytes, is no limits file, or holds a limit that can
// never fail or never pass (line 0 when the file cannot be read at all).
// Path "-" reads standard input to its end.
std::optional<Limits> read_limits(const std::string &path, std::string &error);

} // namespace morve_host
