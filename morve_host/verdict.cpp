/*
 * Turns handler answers and the library's printed text into outcomes and causes, first per step
 * and then for the run. judge_step settles each step, measure merges the access points of all
 * steps, evaluate_limits compares the record with the limits, and judge_run reduces it all to one
 * outcome. Each stage reads what the one before left in the record, so measurements and durations
 * must be stored before the limits are evaluated, and the limit results before the run is judged.
 * Causes are fixed strings that the record's model also lists.
 */
#include "morve_host/verdict.h"

#include <algorithm>
#include <cstring>

#include "module/wifi_vrek.h"

namespace morve_host {

namespace {

// The library's fixed messages of a failure, with the cause each tells. Where
// one failure prints several (a refused SCAN after its time-out), the earliest
// in the output names it.
struct Message {
    const char *text;
    const char *cause;
};
// Order matters where one text begins another: "wifi_ctrl_recv_event fail, ret=-3" and
// "wifi_ctrl_recv_event fail" match at the same position, and the entry listed first wins the tie.
// Put the more specific text first. Spacing is part of the match, including the double blanks.
constexpr Message failure_messages[] = {
    {"wifi_eut: load drv(", "no-wlan0"}, // only its "failed" form, checked below
    {"wifivrek: load driver failed", "no-wlan0"},
    {"supplicant failed to start", "daemon-not-started"},
    {"wifi_start_supplicant failed", "daemon-not-started"},
    {"wpa_ctrl_open2 failed", "not-connected"},
    {"Not connected to wpa_supplicant", "not-connected"},
    {"'SCAN' command timed out.", "scan-timeout"},
    {"wifi_command - scan failed", "scan-refused"},
    {"wifi_ctrl_recv_event fail, ret=-3", "scan-timeout"},
    {"wifi_ctrl_recv_event fail", "scan-failed"},
    {"wifi_command  - scan_result failed", "results-failed"},
    {"wifinum = 0 \n", "no-results"},
    {"scan wifi ap result error wifi number!", "no-results"},
    {"wifi type 2.4G check failed", "no-2ghz-ap"},
    {"wifi type 5G check failed", "no-5ghz-ap"},
    {"wifi_close: ", "close-failed"},
    {"wifiClose fail", "close-failed"},
};

// Messages that mean the open did not bring the radio up, though it returns 0.
bool open_went_wrong(const std::string &cause) {
    return cause == "daemon-not-started" || cause == "not-connected";
}

LimitResult limit(const std::string &kind, const std::string &name) {
    LimitResult l;
    l.kind = kind;
    l.name = name;
    return l;
}

} // namespace

bool is_operation(unsigned char command) {
    // The range test relies on the command values between these two being operations. The one
    // excluded still gets a name from step_name, so having a name does not make a byte an
    // operation.
    return command >= WIFI_OPEN && command <= WIFI_AP_TYPE_CHECK &&
           command != WIFI_SHOW_AP_SSID_BSSID_FREQ;
}

std::string step_name(unsigned char command) {
    // The names are more than labels: judge_step compares with "open" and tests for the "show-"
    // prefix, so renaming a step here can change its verdict.
    switch (command) {
    case WIFI_OPEN:
        return "open";
    case WIFI_SCAN_AP:
        return "scan";
    case WIFI_SHOW_AP_BSSID_ONLY:
        return "show-bssid";
    case WIFI_CLOSE:
        return "close";
    case WIFI_SHOW_AP_BSSID_RSSI:
        return "show-bssid-signal";
    case WIFI_SHOW_AP_BSSID_RSSI_FREQ:
        return "show-bssid-signal-freq";
    case WIFI_SHOW_AP_SSID_BSSID_FREQ:
        return "show-ssid-bssid-freq";
    case WIFI_SHOW_AP_ALL_INFO:
        return "show-all";
    case WIFI_AP_TYPE_CHECK:
        return "band-check";
    default:
        return "frame-" + std::to_string(command);
    }
}

std::optional<std::string> cause_in_output(const std::string &output) {
    // npos is the largest size_t, so the first match found is always earlier than this start
    // value.
    size_t earliest = std::string::npos;
    const char *cause = nullptr;
    for (const Message &m : failure_messages) {
        for (size_t at = output.find(m.text); at != std::string::npos;
             at = output.find(m.text, at + 1)) {
            // "load drv(...) success" is the same head as its failure.
            if (std::strcmp(m.text, "wifi_eut: load drv(") == 0) {
                // The check is confined to the message's own line. Without a newline line_end is
                // npos, and the oversized length makes substr run to the end of the output.
                const size_t line_end = output.find('\n', at);
                if (output.substr(at, line_end - at).find(") failed") == std::string::npos) {
                    // Moves on to the next occurrence of the same text. In "wifi_eut: load drv(a)
                    // success\nwifi_eut: load drv(b) failed" the match at 0 is skipped and the one
                    // at 30 counts.
                    continue;
                }
            }
            // Strictly earlier, so on equal positions the table's first entry keeps its cause.
            if (at < earliest) {
                earliest = at;
                cause = m.cause;
            }
            break;
        }
    }
    if (cause == nullptr) {
        return std::nullopt;
    }
    return std::string(cause);
}

// The step's name, output and operation flag must be filled in beforehand, since the verdict
// depends on them. The branches run from least to most trust in the answer: unreadable, not an
// operation, reported failure, and a pass that the output contradicts. The answer's values are
// copied whatever the verdict, so a failed step can still feed the measurements.
void judge_step(Step &s, const Answer &a) {
    s.returned = a.returned;
    if (a.result) {
        s.result = *a.result;
    }
    s.aps = a.aps;
    const bool readable = a.verdict == "pass" || a.verdict == "fail";
    const auto told = cause_in_output(s.output);
    if (!readable) {
        s.outcome = Outcome::error;
        s.cause = "bad-response";
    } else if (!s.operation) {
        s.outcome = Outcome::error;
        s.cause = "not-an-operation";
    } else if (!a.pass) {
        s.outcome = Outcome::fail;
        // A listing fails, silently, only on an empty table.
        const bool show = s.name.rfind("show-", 0) == 0;
        // A recognised message is the most precise cause and goes first. A failed scan that
        // printed "'SCAN' command timed out." becomes "scan-timeout"; one that printed nothing
        // known becomes "operation-failed".
        s.cause = told ? *told : show ? "no-results" : "operation-failed";
    } else if ((s.name == "open" || s.name == "at-run") && told && open_went_wrong(*told)) {
        // The library goes on without its daemon; a line must not.
        s.outcome = Outcome::fail;
        s.cause = told;
    } else {
        s.outcome = Outcome::pass;
        // Cleared because a passing outcome allows no cause, whatever the step held before.
        s.cause.reset();
    }
}

Measurements measure(const std::vector<Step> &steps, std::optional<bool> wifi5g_capable) {
    Measurements m;
    m.wifi5g_capable = wifi5g_capable;
    for (const Step &s : steps) {
        for (const AccessPoint &ap : s.aps) {
            // Matched by the exact BSSID text, so the same address in different letter case would
            // make two entries.
            auto known =
                std::find_if(m.access_points.begin(), m.access_points.end(),
                             [&](const MeasuredAccessPoint &k) { return k.bssid == ap.bssid; });
            if (known == m.access_points.end()) {
                m.access_points.push_back({ap.bssid, {}, {}, {}, {}});
                // push_back may move the vector's storage and invalidate the iterator, so it is
                // taken anew.
                known = m.access_points.end() - 1;
            }
            // A later answer tells the newer value; a missing one keeps the older.
            if (ap.ssid) {
                known->ssid = ap.ssid;
            }
            if (ap.frequency) {
                known->frequency = *ap.frequency;
                // The band is renewed together with the frequency so that the two agree: 2437
                // gives "2.4", 5180 gives "5", and a frequency in neither range clears it.
                known->band = band_of(*ap.frequency);
            }
            if (ap.signal) {
                known->signal = *ap.signal;
            }
        }
    }
    for (const MeasuredAccessPoint &ap : m.access_points) {
        *m.count_2g += ap.band == "2.4" ? 1 : 0;
        *m.count_5g += ap.band == "5" ? 1 : 0;
    }
    return m;
}

// Adds one result per limit, held or not, in the order bands, references, counts, step time, run
// time. judge_run takes its cause from the first that does not pass, so this order decides which
// one is named. The cause is filled in even for a limit that holds and matters only when it does
// not.
std::vector<LimitResult> evaluate_limits(const Limits &limits, const Record &r) {
    std::vector<LimitResult> out;
    const Measurements &m = r.measurements;
    for (const std::string &band : limits.required_bands) {
        LimitResult l = limit("band", "band " + band);
        l.band = band;
        l.seen = (band == "5" ? m.count_5g : m.count_2g).value_or(0) > 0;
        l.outcome = *l.seen ? Outcome::pass : Outcome::fail;
        l.cause = "limit-band";
        out.push_back(l);
    }
    for (const ReferenceLimit &ref : limits.references) {
        // A reference without an SSID must have a BSSID, because it is dereferenced here.
        LimitResult l = limit("reference", ref.ssid ? *ref.ssid : *ref.bssid);
        l.band = ref.band;
        l.ssid = ref.ssid;
        l.bssid = ref.bssid;
        if (ref.signal_min) {
            l.min = *ref.signal_min;
        }
        if (ref.signal_max) {
            l.max = *ref.signal_max;
        }
        // The strongest of the access points that fit, as a line reads a reference.
        for (const MeasuredAccessPoint &ap : m.access_points) {
            const bool fits = (!ref.ssid || ap.ssid == ref.ssid) &&
                              (!ref.bssid || ap.bssid == *ref.bssid) && ap.band == ref.band &&
                              ap.signal;
            // Signals are negative dBm, so the greater number is the stronger: -48 replaces -71.
            // `fits` requires a signal, which makes the dereference valid.
            if (fits && (!l.measured || *ap.signal > *l.measured)) {
                l.measured = *ap.signal;
            }
        }
        // Both bounds are inclusive, and a reference nothing fitted fails. With -65 to -30, a
        // strongest signal of -48 holds; -25 fails even if a weaker access point lies within the
        // range.
        const bool held =
            l.measured && (!l.min || *l.measured >= *l.min) && (!l.max || *l.measured <= *l.max);
        l.outcome = held ? Outcome::pass : Outcome::fail;
        l.cause = "limit-reference";
        out.push_back(l);
    }
    for (const auto &[band, least] : limits.min_per_band) {
        LimitResult l = limit("count", "count " + band);
        l.band = band;
        l.measured = band == "5" ? m.count_5g : m.count_2g;
        l.min = least;
        l.outcome = *l.measured >= least ? Outcome::pass : Outcome::fail;
        l.cause = "limit-count";
        out.push_back(l);
    }
    if (limits.max_step_ms) {
        LimitResult l = limit("step-time", "longest step");
        l.measured = 0;
        for (const Step &s : r.steps) {
            // The test of l.step takes the first step even when it lasted 0 ms. After that only a
            // longer one replaces it, so for 120, 900 and 900 ms the second step is named.
            if (!l.step || s.duration_ms > *l.measured) {
                l.measured = s.duration_ms;
                l.step = s.name;
            }
        }
        l.max = *limits.max_step_ms;
        l.outcome = *l.measured <= *l.max ? Outcome::pass : Outcome::fail;
        l.cause = "limit-step-time";
        out.push_back(l);
    }
    if (limits.max_run_ms) {
        LimitResult l = limit("run-time", "run");
        l.measured = r.duration_ms;
        l.max = *limits.max_run_ms;
        l.outcome = *l.measured <= *l.max ? Outcome::pass : Outcome::fail;
        l.cause = "limit-run-time";
        out.push_back(l);
    }
    return out;
}

void judge_run(Record &r) {
    r.outcome = Outcome::pass;
    r.cause.reset();
    // A record without plug-in details skips both set-up checks.
    if (r.plugin && !r.plugin->loaded) {
        r.outcome = Outcome::error;
        r.cause = "plugin-not-loaded";
        return;
    }
    if (r.plugin && !r.plugin->registered) {
        r.outcome = Outcome::error;
        r.cause = "plugin-not-registered";
        return;
    }
    for (const Step &s : r.steps) {
        if (s.outcome != Outcome::pass) {
            // The first step that did not pass decides, not the gravest: a failure followed by an
            // error leaves the run a failure.
            r.outcome = s.outcome;
            r.cause = s.cause;
            return;
        }
    }
    // Tested before the limits, since without steps a time limit would hold on a measured 0 and a
    // band limit would blame the board.
    if (r.steps.empty()) {
        r.outcome = Outcome::error;
        r.cause = "no-operation";
        return;
    }
    for (const LimitResult &l : r.limits) {
        if (l.outcome != Outcome::pass) {
            r.outcome = Outcome::fail;
            r.cause = l.cause;
            return;
        }
    }
}

} // namespace morve_host
