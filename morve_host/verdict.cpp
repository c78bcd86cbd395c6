#include "morve_host/verdict.h"

#include <algorithm>
#include <charconv>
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
constexpr Message failure_messages[] = {
    {"wifi_eut: load drv(", "no-wlan0"}, // only its "failed" form, checked below
    {"wifivrek: load driver failed", "no-wlan0"},
    {"supplicant failed to start", "daemon-not-started"},
    {"wifi_start_supplicant failed", "daemon-not-started"},
    {"wpa_ctrl_open2 failed", "not-connected"},
    {"Not connected to wpa_supplicant", "not-connected"},
    {"'SCAN' command timed out.", "scan-timeout"},
    {"' command timed out.", "daemon-not-answering"},
    {"wifi_command - get_cap_ch failed", "capability-failed"},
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

// An open that connected but whose monitor never attached: the daemon took
// the socket and never answered. The library says nothing of it.
constexpr const char *connected = "wifi_connect_to_supplicant Success!";
constexpr const char *attached = "attach monitor connection Success!";

bool is_show(const std::string &name) {
    return name.rfind("show-", 0) == 0;
}

// The last number printed after `key` in `text`, if any.
std::optional<int> number_after(const std::string &text, const std::string &key) {
    const size_t at = text.rfind(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    int value = 0;
    const char *first = text.data() + at + key.size();
    auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
    if (ec != std::errc() || ptr == first) {
        return std::nullopt;
    }
    return value;
}

// What a passed step of this name tells of the access points.
struct Fields {
    bool ssid = false, frequency = false, signal = false, counts = false;
};

Fields fields_of(const std::string &name) {
    if (name == "show-all" || name == "at-run") {
        return {true, true, true, true};
    }
    if (name == "show-bssid-signal-freq") {
        return {false, true, true, true};
    }
    if (name == "show-bssid-signal") {
        return {false, false, true, false};
    }
    if (name == "band-check") {
        return {false, false, false, true};
    }
    return {};
}

Fields fields_of(const std::vector<std::string> &names) {
    Fields all;
    for (const std::string &n : names) {
        const Fields f = fields_of(n);
        all.ssid = all.ssid || f.ssid;
        all.frequency = all.frequency || f.frequency;
        all.signal = all.signal || f.signal;
        all.counts = all.counts || f.counts;
    }
    return all;
}

std::vector<std::string> passed_names(const std::vector<Step> &steps) {
    std::vector<std::string> names;
    for (const Step &s : steps) {
        if (s.outcome == Outcome::pass) {
            names.push_back(s.name);
        }
    }
    return names;
}

bool reference_measurable(const ReferenceLimit &ref, const Fields &f) {
    return f.frequency && f.signal && (!ref.ssid || f.ssid);
}

LimitResult limit(const std::string &kind, const std::string &name) {
    LimitResult l;
    l.kind = kind;
    l.name = name;
    return l;
}

} // namespace

bool is_operation(unsigned char command) {
    return command >= WIFI_OPEN && command <= WIFI_AP_TYPE_CHECK &&
           command != WIFI_SHOW_AP_SSID_BSSID_FREQ;
}

std::string step_name(unsigned char command) {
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
    size_t earliest = std::string::npos;
    const char *cause = nullptr;
    for (const Message &m : failure_messages) {
        for (size_t at = output.find(m.text); at != std::string::npos;
             at = output.find(m.text, at + 1)) {
            // "load drv(...) success" is the same head as its failure.
            if (std::strcmp(m.text, "wifi_eut: load drv(") == 0) {
                const size_t line_end = output.find('\n', at);
                if (output.substr(at, line_end - at).find(") failed") == std::string::npos) {
                    continue;
                }
            }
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

void judge_step(Step &s, const Answer &a) {
    s.aps = a.aps;
    s.cause.reset();
    if (a.reading == Reading::no_entry) {
        s.outcome = Outcome::error;
        s.cause = "no-entry";
        return;
    }
    s.returned = a.returned;
    if (a.result) {
        s.result = *a.result;
    }
    // A result byte is 0 or 1; anything else is no answer the host can read.
    if (a.reading != Reading::read || (a.result && *a.result > 1)) {
        s.outcome = Outcome::error;
        s.cause = "bad-response";
        return;
    }
    if (!s.operation) {
        s.outcome = Outcome::error;
        s.cause = "not-an-operation";
        return;
    }
    auto told = cause_in_output(s.output);
    if (!told && (s.name == "open" || s.name == "at-run") &&
        s.output.find(connected) != std::string::npos &&
        s.output.find(attached) == std::string::npos) {
        told = "daemon-not-answering";
    }
    const bool handler_failed = a.kind == Answer::Kind::at ? a.returned < 0 : *a.result != 0;
    if (told) {
        s.outcome = Outcome::fail;
        s.cause = told;
    } else if (handler_failed) {
        s.outcome = Outcome::fail;
        // A listing fails, silently, only on an empty table.
        s.cause = is_show(s.name) ? "no-results" : "operation-failed";
    } else {
        s.outcome = Outcome::pass;
    }
}

Measurements measure(const std::vector<Step> &steps) {
    Measurements m;
    for (const Step &s : steps) {
        for (const AccessPoint &ap : s.aps) {
            auto known =
                std::find_if(m.access_points.begin(), m.access_points.end(),
                             [&](const MeasuredAccessPoint &k) { return k.bssid == ap.bssid; });
            if (known == m.access_points.end()) {
                m.access_points.push_back({ap.bssid, {}, {}, {}, {}});
                known = m.access_points.end() - 1;
            }
            // A later answer tells the newer value; a missing one keeps the older.
            if (ap.ssid) {
                known->ssid = ap.ssid;
            }
            if (ap.frequency) {
                known->frequency = *ap.frequency;
                known->band = band_of(*ap.frequency);
            }
            if (ap.signal) {
                known->signal = *ap.signal;
            }
        }
    }
    const auto at_least = [](std::optional<int> &count, std::optional<int> seen) {
        if (seen && (!count || *seen > *count)) {
            count = seen;
        }
    };
    bool listed = false;
    for (const Step &s : steps) {
        // Only an answered query tells the capability, whatever the scan did
        // next: after a failed one the library's flag (the band check prints
        // it too) is as it was before.
        const size_t at = s.output.find("command get_cap_ch rsp = ");
        if ((s.name == "scan" || s.name == "at-run") && at != std::string::npos) {
            const auto flag = number_after(s.output.substr(at), "wifi5G_flag=");
            m.wifi5g_capable = flag ? std::optional<bool>(*flag != 0) : std::nullopt;
        }
        // The band check prints its counts, failed or not.
        if (s.name == "band-check" || s.name == "at-run") {
            at_least(m.count_5g, number_after(s.output, "wifi5g_num="));
            at_least(m.count_2g, number_after(s.output, "wifi2g_num="));
        }
        listed = listed || (s.outcome == Outcome::pass && fields_of(s.name).frequency);
    }
    if (listed) {
        int n2 = 0;
        int n5 = 0;
        for (const MeasuredAccessPoint &ap : m.access_points) {
            n2 += ap.band == "2.4" ? 1 : 0;
            n5 += ap.band == "5" ? 1 : 0;
        }
        at_least(m.count_2g, n2);
        at_least(m.count_5g, n5);
    }
    return m;
}

std::optional<std::string> unmeasurable(const Limits &limits, const std::string &file,
                                        const std::vector<std::string> &step_names) {
    const Fields f = fields_of(step_names);
    const auto at = [&](size_t line, const std::string &why) {
        return file + ":" + std::to_string(line) + ": " + why;
    };
    const char *counting = "show-bssid-signal-freq (6), show-all (8), band-check (9) or AT";
    if (!limits.required_bands.empty() && !f.counts) {
        return at(limits.required_line,
                  std::string("no command counts the bands; ") + counting + " does");
    }
    for (const ReferenceLimit &ref : limits.references) {
        if (!reference_measurable(ref, f)) {
            return at(ref.line, ref.ssid ? "no command lists SSIDs with their band and signal; "
                                           "show-all (8) or AT does"
                                         : "no command lists frequencies and signals; "
                                           "show-bssid-signal-freq (6), show-all (8) or AT does");
        }
    }
    if (!limits.min_per_band.empty() && !f.counts) {
        return at(limits.min_per_band_line,
                  std::string("no command counts the access points per band; ") + counting +
                      " does");
    }
    return std::nullopt;
}

std::vector<LimitResult> evaluate_limits(const Limits &limits, const Record &r) {
    std::vector<LimitResult> out;
    const Measurements &m = r.measurements;
    const Fields f = fields_of(passed_names(r.steps));
    const auto count_of = [&](const std::string &band) {
        return band == "5" ? m.count_5g : m.count_2g;
    };
    const auto not_measured = [](LimitResult &l) {
        l.outcome = Outcome::error;
        l.cause = "limit-not-measured";
    };
    for (const std::string &band : limits.required_bands) {
        LimitResult l = limit("band", "band " + band);
        l.band = band;
        if (const auto count = count_of(band)) {
            l.seen = *count > 0;
            l.outcome = *l.seen ? Outcome::pass : Outcome::fail;
            l.cause = "limit-band";
        } else {
            not_measured(l);
        }
        out.push_back(l);
    }
    for (const ReferenceLimit &ref : limits.references) {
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
        if (!reference_measurable(ref, f)) {
            not_measured(l);
            out.push_back(l);
            continue;
        }
        // The strongest of the access points that fit, as a line reads a reference.
        for (const MeasuredAccessPoint &ap : m.access_points) {
            const bool fits = (!ref.ssid || ap.ssid == ref.ssid) &&
                              (!ref.bssid || ap.bssid == *ref.bssid) && ap.band == ref.band &&
                              ap.signal;
            if (fits && (!l.measured || *ap.signal > *l.measured)) {
                l.measured = *ap.signal;
            }
        }
        const bool held =
            l.measured && (!l.min || *l.measured >= *l.min) && (!l.max || *l.measured <= *l.max);
        l.outcome = held ? Outcome::pass : Outcome::fail;
        l.cause = "limit-reference";
        out.push_back(l);
    }
    for (const auto &[band, least] : limits.min_per_band) {
        LimitResult l = limit("count", "count " + band);
        l.band = band;
        l.min = least;
        if (const auto count = count_of(band)) {
            l.measured = *count;
            l.outcome = *count >= least ? Outcome::pass : Outcome::fail;
            l.cause = "limit-count";
        } else {
            not_measured(l);
        }
        out.push_back(l);
    }
    if (limits.max_step_ms) {
        LimitResult l = limit("step-time", "longest step");
        l.max = *limits.max_step_ms;
        for (const Step &s : r.steps) {
            if (!l.measured || s.duration_ms > *l.measured) {
                l.measured = s.duration_ms;
                l.step = s.name;
            }
        }
        if (l.measured) {
            l.outcome = *l.measured <= *l.max ? Outcome::pass : Outcome::fail;
            l.cause = "limit-step-time";
        } else {
            not_measured(l);
        }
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

namespace {

// The radio came up and a scan listed at least one access point (its own
// "wifinum = 0" fails it), or the whole AT run passed.
bool tested_something(const std::vector<Step> &steps) {
    bool up = false;
    for (const Step &s : steps) {
        if (s.outcome != Outcome::pass) {
            continue;
        }
        if (s.name == "at-run") {
            return true;
        }
        up = up || s.name == "open";
        const auto listed = number_after(s.output, "wifinum = ");
        if (up && s.name == "scan" && listed && *listed > 0) {
            return true;
        }
    }
    return false;
}

bool identified(const BoardIdentity &b) {
    return b.id || b.mac || b.machine_id || b.serial;
}

} // namespace

void judge_run(Record &r) {
    r.outcome = Outcome::pass;
    r.cause.reset();
    r.causes.clear();
    const auto only = [&r](const char *cause) {
        r.outcome = Outcome::error;
        r.cause = cause;
        r.causes = {cause};
    };
    if (r.plugin && !r.plugin->loaded) {
        only("plugin-not-loaded");
        return;
    }
    if (r.plugin && !r.plugin->registered) {
        only("plugin-not-registered");
        return;
    }
    if (r.steps.empty()) {
        only("no-operation");
        return;
    }
    std::optional<Outcome> first;
    const auto add = [&](Outcome o, const std::string &cause) {
        if (!first) {
            first = o;
        }
        r.causes.push_back(cause);
    };
    for (const Step &s : r.steps) {
        if (s.outcome != Outcome::pass) {
            add(s.outcome, s.cause.value_or("operation-failed"));
        }
    }
    for (const LimitResult &l : r.limits) {
        if (l.outcome != Outcome::pass) {
            add(l.outcome, l.cause);
        }
    }
    if (first) {
        r.outcome = *first;
        r.cause = r.causes.front();
    } else if (!tested_something(r.steps)) {
        only("no-test");
    } else if (!identified(r.board)) {
        only("no-board-identity");
    }
}

} // namespace morve_host
