/*
 * Holds the record's fixed vocabulary: outcome names, the causes each outcome may carry, units of
 * limits and radio bands. The functions keep no state and answer from constant tables or ranges,
 * so code that writes a record and code that checks one can share the same rules. A new cause has
 * to be entered in the table of its outcome before cause_allowed and cause_known accept it.
 */
#include "record/model.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace rec {

namespace {

// The board's own faults.
constexpr std::array<const char *, 19> fail_causes = {
    "no-wlan0",          "daemon-not-started", "not-connected", "daemon-not-answering",
    "capability-failed", "scan-refused",       "scan-timeout",  "scan-failed",
    "results-failed",    "no-results",         "no-2ghz-ap",    "no-5ghz-ap",
    "close-failed",      "operation-failed",   "limit-band",    "limit-reference",
    "limit-count",       "limit-step-time",    "limit-run-time"};

// Faults of the set-up: the host's, the plan's, and the station's own (its
// boards over ssh too).
constexpr std::array<const char *, 26> error_causes = {
    "plugin-not-loaded",  "plugin-not-registered",
    "no-entry",           "bad-command",
    "not-an-operation",   "no-operation",
    "bad-response",       "no-test",
    "limit-not-measured", "no-board-identity",
    "time-out",           "no-record",
    "command-failed",     "bad-record",
    "foreign-record",     "several-records",
    "duplicate-run-id",   "wrong-limits",
    "wrong-release",      "board-unreachable",
    "host-key-changed",   "host-key-unknown",
    "auth-refused",       "connection-lost",
    "command-not-found",  "ssh-failed"};

// Compares contents, not pointers. The sizes given for the arrays must match their entries: a size
// too large leaves null pointers at the end, and comparing a string with one is undefined.
template <std::size_t N> bool in(const std::array<const char *, N> &set, const std::string &c) {
    return std::any_of(set.begin(), set.end(), [&](const char *k) { return c == k; });
}

} // namespace

const char *outcome_name(Outcome o) {
    switch (o) {
    case Outcome::pass:
        return "PASS";
    case Outcome::fail:
        return "FAIL";
    case Outcome::aborted:
        return "ABORTED";
    case Outcome::error:
        // Error leaves the switch for the final return, so a value outside the enumeration also
        // reads "ERROR".
        break;
    }
    return "ERROR";
}

std::optional<Outcome> outcome_of(const std::string &name) {
    // Goes through outcome_name so that both directions agree. The match is exact: "PASS" is
    // found, "pass" is not.
    for (Outcome o : {Outcome::pass, Outcome::fail, Outcome::error, Outcome::aborted})
        if (name == outcome_name(o))
            return o;
    return std::nullopt;
}

bool cause_allowed(Outcome o, const std::string &cause) {
    switch (o) {
    case Outcome::pass:
        return false;
    case Outcome::fail:
        // The tables are kept apart, so "limit-band" may explain a failure but not an error.
        return in(fail_causes, cause);
    case Outcome::aborted:
        return cause == "aborted";
    case Outcome::error:
        break;
    }
    return in(error_causes, cause);
}

bool cause_known(const std::string &cause) {
    return in(fail_causes, cause) || in(error_causes, cause) || cause == "aborted";
}

std::optional<std::string> unit_of_limit(const std::string &kind) {
    if (kind == "reference")
        return "dBm";
    if (kind == "count")
        return "count";
    if (kind == "step-time" || kind == "run-time")
        return "ms";
    // Reached by "band", whose result is seen or not seen, and by a kind that is unknown.
    return std::nullopt;
}

std::optional<std::string> band_of(int frequency_mhz) {
    // The lower ends are included and the upper ends are not: 2400 and 2484 are "2.4", 2500 is
    // neither, 5180 is "5" and 5925 is neither.
    if (frequency_mhz >= 2400 && frequency_mhz < 2500)
        return "2.4";
    if (frequency_mhz >= 4900 && frequency_mhz < 5925)
        return "5";
    return std::nullopt;
}

} // namespace rec
