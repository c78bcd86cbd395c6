#include "morve_host/render.h"

#include <cstdio>
#include <cstring>

namespace morve_host {

namespace {

using nlohmann::json;

std::string spaced_hex(const Bytes &bytes) {
    std::string text;
    char pair[4];
    for (unsigned char b : bytes) {
        std::snprintf(pair, sizeof pair, text.empty() ? "%02x" : " %02x", b);
        text += pair;
    }
    return text;
}

std::string at_text(const eng_callback &e) {
    return std::string(e.at_cmd, strnlen(e.at_cmd, sizeof e.at_cmd));
}

std::string optional_int(const std::optional<int32_t> &v) {
    return v ? std::to_string(*v) : std::string("-");
}

void print_table(const std::vector<AccessPoint> &aps) {
    if (aps.empty()) {
        return;
    }
    std::printf("  %-2s  %-17s  %6s  %9s  %s\n", "#", "BSSID", "signal", "frequency", "SSID");
    for (size_t i = 0; i < aps.size(); ++i) {
        const AccessPoint &ap = aps[i];
        std::printf("  %-2zu  %-17s  %6s  %9s  %s\n", i + 1, ap.bssid.c_str(),
                    optional_int(ap.signal).c_str(), optional_int(ap.frequency).c_str(),
                    ap.ssid ? ap.ssid->c_str() : "-");
    }
}

json ap_json(const AccessPoint &ap) {
    json j = {{"bssid", ap.bssid}};
    if (ap.signal) {
        j["signal"] = *ap.signal;
    }
    if (ap.frequency) {
        j["frequency"] = *ap.frequency;
    }
    if (ap.ssid) {
        j["ssid"] = *ap.ssid;
    }
    return j;
}

json aps_json(const std::vector<AccessPoint> &aps) {
    json list = json::array();
    for (const AccessPoint &ap : aps) {
        list.push_back(ap_json(ap));
    }
    return list;
}

size_t passed(const std::vector<Answer> &answers) {
    size_t n = 0;
    for (const Answer &a : answers) {
        n += a.pass ? 1 : 0;
    }
    return n;
}

// The library prints messages without a newline that run on into the next.
void print_output(const std::string &text) {
    std::fputs(text.c_str(), stdout);
    if (!text.empty() && text.back() != '\n') {
        std::fputc('\n', stdout);
    }
}

} // namespace

std::vector<AccessPoint> merge_seen(const std::vector<Answer> &answers) {
    std::vector<AccessPoint> seen;
    for (const Answer &a : answers) {
        for (const AccessPoint &ap : a.aps) {
            AccessPoint *known = nullptr;
            for (AccessPoint &s : seen) {
                if (s.bssid == ap.bssid) {
                    known = &s;
                }
            }
            if (known == nullptr) {
                seen.push_back(ap);
                continue;
            }
            known->signal = ap.signal ? ap.signal : known->signal;
            known->frequency = ap.frequency ? ap.frequency : known->frequency;
            known->ssid = ap.ssid ? ap.ssid : known->ssid;
        }
    }
    return seen;
}

void print_registration(const std::string &path, const Plugin &plugin, bool output) {
    if (output) {
        print_output(plugin.registration_output());
    }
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

void print_answer(const Answer &a) {
    if (a.kind == Answer::Kind::frame) {
        std::printf("\n== frame %s", a.command.c_str());
        if (a.request.size() >= 5) {
            std::printf(" (seq %u)", static_cast<unsigned>(le32(a.request.data() + 1)));
        }
        std::printf("\n");
    } else {
        std::printf("\n== %s\n", a.command.c_str());
    }
    print_output(a.output);
    if (a.kind == Answer::Kind::frame) {
        std::printf("request   %s\n", spaced_hex(a.request).c_str());
        std::printf("response  %s\n",
                    a.response.empty() ? "(none)" : spaced_hex(a.response).c_str());
        std::printf("verdict   %s, length %d", a.pass ? "PASS" : "FAIL", a.returned);
        if (a.len) {
            std::printf(", len %d, %zu data bytes", *a.len, a.data_bytes);
        }
    } else {
        std::printf("request   %s\n", a.at_request.c_str());
        std::printf("response  %zu bytes of text%s\n", a.at_response.size(),
                    a.rows.empty() ? "" : ":");
        for (const std::string &row : a.rows) {
            std::printf("  | %s\n", row.c_str());
        }
        std::printf("verdict   %s, length %d", a.pass ? "PASS" : "FAIL", a.returned);
    }
    if (a.verdict != "pass" && a.verdict != "fail") {
        std::printf(" (%s)", a.verdict.c_str());
    }
    std::printf("\n");
    if (a.kind == Answer::Kind::frame) {
        for (const std::string &row : a.rows) {
            std::printf("  | %s\n", row.c_str());
        }
    }
    print_table(a.aps);
}

void print_summary(const std::vector<Answer> &answers) {
    const size_t ok = passed(answers);
    std::printf("\n== %s: %zu of %zu answers passed\n", ok == answers.size() ? "PASS" : "FAIL", ok,
                answers.size());
    for (const Answer &a : answers) {
        if (!a.pass) {
            std::printf("  failed: %s (%s)\n", a.command.c_str(), a.verdict.c_str());
        }
    }
    const std::vector<AccessPoint> seen = merge_seen(answers);
    std::printf("access points seen: %zu\n", seen.size());
    print_table(seen);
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
    return {{"kind", "registration"},
            {"library", path},
            {"num", plugin.num()},
            {"entries", entries},
            {"output", plugin.registration_output()}};
}

json answer_json(const Answer &a) {
    json j = {{"kind", a.kind == Answer::Kind::frame ? "frame" : "at"},
              {"command", a.command},
              {"pass", a.pass},
              {"verdict", a.verdict},
              {"returned", a.returned},
              {"rows", a.rows},
              {"aps", aps_json(a.aps)},
              {"output", a.output}};
    if (a.kind == Answer::Kind::frame) {
        j["request"] = hex(a.request);
        j["response"] = hex(a.response);
        j["data_bytes"] = a.data_bytes;
        if (a.request.size() > 9) {
            j["command_byte"] = a.request[9];
        }
        if (a.seq) {
            j["seq"] = *a.seq;
        }
        if (a.len) {
            j["len"] = *a.len;
        }
        if (a.result) {
            j["result"] = *a.result;
        }
    } else {
        j["request"] = a.at_request;
        j["response"] = a.at_response;
    }
    return j;
}

json summary_json(const std::vector<Answer> &answers) {
    const size_t ok = passed(answers);
    return {{"kind", "summary"},
            {"pass", ok == answers.size()},
            {"answers", answers.size()},
            {"passed", ok},
            {"aps", aps_json(merge_seen(answers))}};
}

} // namespace morve_host
