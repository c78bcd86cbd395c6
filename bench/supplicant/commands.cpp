// What each command does and what it is answered, scenario overrides included.
#include "daemon.h"
#include "replies.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

namespace standin {

namespace {

bool starts_with(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

template <typename T> const T &nth_or_last(const std::vector<T> &list, size_t n) {
    return list[std::min(n, list.size() - 1)];
}

// What the real daemon answers to "GET_CAPABILITY <field>" other than
// channels, with the wired driver this bench runs it with.
const std::map<std::string, std::string> &capability_fields() {
    static const std::map<std::string, std::string> fields = {
        {"eap", "MD5 TLS WFA-UNAUTH-TLS MSCHAPV2 PEAP TTLS GTC OTP SIM LEAP PSK AKA AKA' FAST PAX "
                "SAKE GPSK WSC IKEV2 TNC PWD EKE"},
        {"key_mgmt", "NONE IEEE8021X"},
        {"pairwise", ""},
        {"group", ""},
        {"group_mgmt", ""},
        {"proto", ""},
        {"auth_alg", ""},
        {"modes", ""},
    };
    return fields;
}

// The level at which the real daemon tells attached clients of a command it
// received; nothing for the commands that set up the telling itself.
std::optional<int> echo_level(const std::string &command) {
    if (command == "ATTACH" || command == "DETACH" || starts_with(command, "LEVEL "))
        return std::nullopt;
    if (command == "PING" || command == "STATUS")
        return Daemon::excessive;
    return Daemon::debug;
}

} // namespace

void Daemon::handle_command(const std::string &command, const ClientAddress &client) {
    ++commands_handled_;
    log_.write("command", command, {{"client", client.name()}});
    if (std::optional<int> level = echo_level(command))
        broadcast("<" + std::to_string(*level) + ">Control interface command '" + command + "'",
                  *level);

    Answer result;
    auto override = scenario_.replies.find(command);
    if (override != scenario_.replies.end()) {
        result.reply = nth_or_last(override->second, override_calls_[command]++);
        // A scripted refusal leaves everything as it was; any other scripted
        // reply does what the command does.
        if (!starts_with(result.reply, "FAIL")) {
            if (command == "ATTACH" && client.bound())
                attach(client);
            else if (command == "DETACH")
                attached_.erase(client.name());
            else if (command == "SCAN")
                result.scan = scans_running_ > 0 ? ScanStart::none : ScanStart::own;
        }
    } else {
        result = answer(command, client);
    }

    if (client.bound()) {
        std::vector<std::string> pushes;
        if (auto it = scenario_.push_before_reply.find(command);
            it != scenario_.push_before_reply.end())
            pushes = it->second;
        int delay = 0;
        if (auto it = scenario_.reply_delay_ms.find(command); it != scenario_.reply_delay_ms.end())
            delay = it->second;
        bool reply = scenario_.no_reply.count(command) == 0;
        if (reply || !pushes.empty()) {
            after(delay, [this, client, pushes, reply, text = result.reply] {
                for (const std::string &push : pushes)
                    send_unsolicited(client, push);
                if (reply)
                    send_reply(client, text);
            });
        }
    }
    // After the reply, as on a real radio: the scan starts once "OK" is out.
    start_scan(result.scan);

    if (scenario_.exit_after_commands && commands_handled_ >= *scenario_.exit_after_commands)
        stop_reason_ = "exit_after_commands";
}

Daemon::Answer Daemon::answer(const std::string &command, const ClientAddress &client) {
    if (command == "PING")
        return {"PONG\n"};
    if (command == "ATTACH") {
        // An unbound sender could never be sent an event.
        if (!client.bound())
            return {"FAIL\n"};
        attach(client);
        return {"OK\n"};
    }
    if (command == "DETACH")
        return {attached_.erase(client.name()) > 0 ? "OK\n" : "FAIL\n"};
    if (starts_with(command, "LEVEL ")) {
        auto monitor = attached_.find(client.name());
        if (monitor == attached_.end())
            return {"FAIL\n"};
        monitor->second.level = atoi(command.c_str() + 6);
        return {"OK\n"};
    }
    if (starts_with(command, "GET_CAPABILITY ")) {
        // "<field>" or "<field> strict"
        std::string field = command.substr(15);
        if (size_t blank = field.find(' '); blank != std::string::npos)
            field.resize(blank);
        if (field == "channels")
            return {capability_reply(scenario_.capability)};
        auto known = capability_fields().find(field);
        return {known != capability_fields().end() ? known->second : "FAIL\n"};
    }
    if (command == "SCAN")
        return scan_answer();
    if (command == "SCAN_RESULTS")
        return {scan_results_reply(scenario_.access_points)};
    return {"UNKNOWN COMMAND\n"};
}

Daemon::Answer Daemon::scan_answer() {
    ScanOutcome outcome = nth_or_last(scenario_.scan, scan_calls_++);
    switch (outcome) {
    case ScanOutcome::ok:
        // A radio scans once at a time, whatever the scenario wants.
        if (scans_running_ > 0)
            return {"FAIL-BUSY\n"};
        return {"OK\n", ScanStart::own};
    case ScanOutcome::fail_busy:
        // Busy with a scan of someone else's, which ends like any other.
        return {"FAIL-BUSY\n", scans_running_ > 0 ? ScanStart::none : ScanStart::running_elsewhere};
    case ScanOutcome::cancelled:
        // Accepted, then dropped unseen, as the wired driver does.
        return {"OK\n"};
    case ScanOutcome::fail:
        break;
    }
    return {"FAIL\n"};
}

void Daemon::start_scan(ScanStart kind) {
    if (kind == ScanStart::none)
        return;
    ++scans_running_;
    std::vector<ScanEvent> events;
    if (kind == ScanStart::own) {
        after(0, [this] { broadcast("<3>CTRL-EVENT-SCAN-STARTED "); });
        if (scenario_.events_before_results) {
            events = *scenario_.events_before_results;
        } else if (!announced_bss_) {
            // Only the first scan finds the access points new.
            announced_bss_ = true;
            for (size_t i = 0; i < scenario_.access_points.size(); ++i)
                events.push_back({"<3>CTRL-EVENT-BSS-ADDED " + std::to_string(i) + " " +
                                      scenario_.access_points[i].bssid,
                                  std::nullopt});
        }
    }
    std::vector<std::string> at_results;
    for (const ScanEvent &event : events) {
        if (event.delay_ms)
            after(*event.delay_ms, [this, text = event.text] { broadcast(text); });
        else
            at_results.push_back(event.text);
    }
    after(scenario_.results_delay_ms, [this, at_results] {
        for (const std::string &text : at_results)
            broadcast(text);
        if (scenario_.results_event)
            broadcast("<3>CTRL-EVENT-SCAN-RESULTS ");
        --scans_running_;
    });
}

} // namespace standin
