/*
 * Renders the plug-in registration, the steps and the finished record on standard output, either
 * as text for a person or as one JSON object per line. The text methods expect to be called in run
 * order: registration, then begin and step around each operation, then finish, which builds its
 * tables from the record alone. The JSON builders print nothing themselves; their values reach the
 * output through emit. Outcomes are taken as already judged, and the functions share no state
 * beyond the stdio buffer and the view's colour flag.
 */
#include "morve_host/render.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morve_host {

namespace {

using nlohmann::json;

// The length is bounded by the array's size, so a command that fills the whole array without a
// terminating NUL is still read within its bounds.
std::string at_text(const eng_callback &e) {
    return std::string(e.at_cmd, strnlen(e.at_cmd, sizeof e.at_cmd));
}

template <typename T> std::string or_dash(const std::optional<T> &v) {
    if (!v) {
        return "-";
    }
    if constexpr (std::is_same_v<T, std::string>) {
        return *v;
    } else {
        return std::to_string(*v);
    }
}

// The library prints messages without a newline that run on into the next.
void print_output(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    // The empty test must come first, because back() on an empty string is undefined.
    if (!text.empty() && text.back() != '\n') {
        std::fputc('\n', stdout);
    }
}

void print_access_points(const Measurements &m) {
    // The capability has three states: no answer prints "unknown", which is kept apart from a
    // plain "no". A count that is null prints as 0.
    std::printf("\naccess points seen: %zu (2.4 GHz %d, 5 GHz %d), 5 GHz capable: %s\n",
                m.access_points.size(), m.count_2g.value_or(0), m.count_5g.value_or(0),
                !m.wifi5g_capable   ? "unknown"
                : *m.wifi5g_capable ? "yes"
                                    : "no");
    if (m.access_points.empty()) {
        return;
    }
    std::printf("  %-2s  %-17s  %6s  %9s  %4s  %s\n", "#", "BSSID", "signal", "frequency", "band",
                "SSID");
    for (size_t i = 0; i < m.access_points.size(); ++i) {
        const MeasuredAccessPoint &ap = m.access_points[i];
        std::printf("  %-2zu  %-17s  %6s  %9s  %4s  %s\n", i + 1, ap.bssid.c_str(),
                    or_dash(ap.signal).c_str(), or_dash(ap.frequency).c_str(),
                    or_dash(ap.band).c_str(), or_dash(ap.ssid).c_str());
    }
}

// Joins whichever bounds are set: min -70 with max -30 gives ">= -70, <= -30", and max 5000 alone
// gives "<= 5000". With no bound, being seen is all the limit asks, hence the fallback.
std::string limit_text(const LimitResult &l) {
    if (l.kind == "band") {
        return "seen";
    }
    std::string text;
    if (l.min) {
        text = ">= " + std::to_string(*l.min);
    }
    if (l.max) {
        text += (text.empty() ? "<= " : ", <= ") + std::to_string(*l.max);
    }
    return text.empty() ? "seen" : text;
}

std::string measured_text(const LimitResult &l) {
    // evaluate_limits sets `seen` for band limits and `measured` for the others, so this test
    // selects the form. A reference that no access point fitted has neither and reads "not seen".
    if (l.seen) {
        return *l.seen ? "seen" : "not seen";
    }
    if (!l.measured) {
        return "not seen";
    }
    std::string text = std::to_string(*l.measured);
    if (l.kind == "step-time" || l.kind == "run-time") {
        text += " ms";
    }
    return text;
}

} // namespace

// NO_COLOR counts as soon as it exists, even with an empty value.
bool colour_wanted(int fd) {
    return isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr;
}

std::string HumanView::paint(Outcome o, const std::string &text) const {
    if (!colour_) {
        return text;
    }
    // Bold green for a pass and bold red for a failure; error and aborted share yellow. The
    // closing sequence resets the terminal so that the colour does not run on.
    const char *code = o == Outcome::pass ? "32" : o == Outcome::fail ? "31" : "33";
    return std::string("\033[1;") + code + "m" + text + "\033[0m";
}

void HumanView::registration(const std::string &path, const Plugin &plugin) const {
    // Printed before the checks, so what the library said is shown even when loading or
    // registering failed.
    print_output(plugin.registration_output());
    if (!plugin.loaded()) {
        std::printf("plug-in %s not loaded: %s\n", path.c_str(), plugin.error().c_str());
        return;
    }
    if (!plugin.error().empty()) {
        std::printf("plug-in %s not registered: %s\n", path.c_str(), plugin.error().c_str());
        return;
    }
    // The number shown is the one the module set, while the loop runs to entries(), which turns a
    // negative number into 0: -1 is printed as it is and lists nothing.
    std::printf("plug-in %s: %d entries\n", path.c_str(), plugin.num());
    for (size_t i = 0; i < plugin.entries(); ++i) {
        const eng_callback &e = plugin.entry(i);
        std::printf("  #%zu  type 0x%02x  subtype 0x%02x", i, e.type, e.subtype);
        if (e.eng_diag_func != nullptr) {
            std::printf("  diagnostic frames");
        }
        if (e.eng_linuxcmd_func != nullptr) {
            std::printf("  AT command \"%s\"", at_text(e).c_str());
        }
        std::printf("\n");
    }
}

void HumanView::begin(const Step &s) const {
    std::printf("\n== step %d: %s (%s)\n", s.index, s.name.c_str(), s.text.c_str());
    // Flushed so that the heading appears before the operation starts, and does not sit in the
    // stdio buffer while descriptor 1 may be redirected for a capture.
    std::fflush(stdout);
}

void HumanView::step(const Step &s) const {
    print_output(s.output);
    std::string line = "   " + paint(s.outcome, outcome_name(s.outcome)) + "  " +
                       std::to_string(s.duration_ms) + " ms";
    // Values that are null are left out of the line, so a missing "returned" means no handler
    // result was recorded, not that it was 0.
    if (s.returned) {
        line += "  returned " + std::to_string(*s.returned);
    }
    if (s.result) {
        line += "  result " + std::to_string(*s.result);
    }
    if (s.cause) {
        line += "  cause " + *s.cause;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void HumanView::finish(const Record &r) const {
    if (!r.steps.empty()) {
        std::printf("\n%-3s  %-24s  %8s  %-7s  %s\n", "#", "step", "ms", "outcome", "cause");
        for (const Step &s : r.steps) {
            // Padded before painting: the escape codes take no columns.
            char outcome[16];
            // ABORTED, the longest outcome name, has seven characters and just fills the column.
            // The row's format below gives this field no width of its own, since it would count
            // the escape codes.
            std::snprintf(outcome, sizeof outcome, "%-7s", outcome_name(s.outcome));
            std::printf("%-3d  %-24s  %8ld  %s  %s\n", s.index, s.name.c_str(), s.duration_ms,
                        paint(s.outcome, outcome).c_str(), s.cause ? s.cause->c_str() : "");
        }
    }
    print_access_points(r.measurements);
    if (!r.limits.empty()) {
        std::printf("\n%-10s  %-20s  %-9s  %-16s  %s\n", "limit", "name", "measured", "limit",
                    "held");
        for (const LimitResult &l : r.limits) {
            // An outcome other than pass reads "NO", an error included.
            const bool held = l.outcome == Outcome::pass;
            std::printf("%-10s  %-20s  %-9s  %-16s  %s\n", l.kind.c_str(), l.name.c_str(),
                        measured_text(l).c_str(), limit_text(l).c_str(),
                        paint(l.outcome, held ? "yes" : "NO").c_str());
        }
    }
    std::printf("\nrun %s: %zu steps, %ld ms\n", r.run_id.c_str(), r.steps.size(), r.duration_ms);
    // Last, alone on its line, for whoever reads only the end.
    std::string line = "== " + paint(r.outcome, outcome_name(r.outcome));
    if (r.cause) {
        line += ": " + *r.cause;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

json registration_json(const std::string &path, const Plugin &plugin) {
    json entries = json::array();
    for (size_t i = 0; i < plugin.entries(); ++i) {
        const eng_callback &e = plugin.entry(i);
        entries.push_back({{"index", i},
                           {"type", e.type},
                           {"subtype", e.subtype},
                           {"at_cmd", at_text(e)},
                           {"diag", e.eng_diag_func != nullptr},
                           {"at", e.eng_linuxcmd_func != nullptr}});
    }
    // A loaded library can still have failed to register, so both conditions are needed; `loaded`
    // is reported separately to tell the two failures apart.
    const bool registered = plugin.loaded() && plugin.error().empty();
    return {{"type", "registration"},
            {"library", path},
            {"loaded", plugin.loaded()},
            {"registered", registered},
            {"error", plugin.error().empty() ? json(nullptr) : json(plugin.error())},
            {"num", plugin.num()},
            {"entries", entries},
            {"output", plugin.registration_output()}};
}

json begin_json(const Step &s) {
    return {{"type", "begin"}, {"index", s.index}, {"name", s.name}, {"text", s.text}};
}

json step_line_json(const Step &s) {
    json j = {{"type", "step"}};
    // update() overwrites keys that already exist, so step_json must not carry a "type" of its
    // own.
    j.update(step_json(s));
    return j;
}

void emit(const json &j) {
    // Indent -1 gives the compact form, and line breaks inside strings are escaped, so the object
    // stays on one line. Network names and library output may hold bytes that are not UTF-8; the
    // replace handler substitutes them where dump() would otherwise throw.
    std::puts(j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

} // namespace morve_host
