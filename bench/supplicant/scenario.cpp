/*
 * Chooses a scenario file from the environment, parses it as JSON and turns it into a Scenario
 * laid over the built-in answers. Small checkers test one JSON value each and get a "where"
 * string, which grows on the way down, so that an error names the exact spot. Errors leave as
 * ScenarioError, and the loader puts the file's path in front of those from the parser. A scenario
 * is therefore either complete or not returned at all.
 */
#include "scenario.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>

namespace standin {

using nlohmann::json;

namespace {

// Bigger replies cannot travel as one datagram anyway; this keeps a typo in
// "times" from eating the machine.
constexpr size_t max_reply_size = 1 << 20;

// Marked noreturn so that functions such as scan_outcome() may end in it without a return value.
[[noreturn]] void fail(const std::string &where, const std::string &what) {
    throw ScenarioError(where + ": " + what);
}

// The reference points into `value`, so it lives no longer than the JSON document; callers copy
// what they keep.
const std::string &as_string(const json &value, const std::string &where) {
    if (!value.is_string())
        fail(where, "expected a string, got " + value.dump());
    return value.get_ref<const std::string &>();
}

long as_integer(const json &value, const std::string &where, long low, long high) {
    if (!value.is_number_integer())
        fail(where, "expected an integer, got " + value.dump());
    // The JSON library stores non-negative numbers from a file as unsigned, up to 2^64 - 1.
    // Comparing those as unsigned keeps a huge one from turning negative: 2^63 is seen as above
    // `high`, not as a small number.
    bool in_range = value.is_number_unsigned()
                        ? value.get<unsigned long long>() <= static_cast<unsigned long long>(high)
                        : value.get<long long>() >= low && value.get<long long>() <= high;
    if (!in_range)
        fail(where, "expected " + std::to_string(low) + ".." + std::to_string(high) + ", got " +
                        value.dump());
    return value.get<long>();
}

// Hands back its argument, so a check can stand inside a larger expression, as in the loops of
// parse_scenario().
const json &as_object(const json &value, const std::string &where) {
    if (!value.is_object())
        fail(where, "expected an object, got " + value.dump());
    return value;
}

const json &as_array(const json &value, const std::string &where) {
    if (!value.is_array())
        fail(where, "expected a list, got " + value.dump());
    return value;
}

// A misspelt key is an error here; ignored, it would leave the default in force without a word.
void check_keys(const json &object, const std::string &where, const std::set<std::string> &known) {
    for (const auto &[key, value] : object.items()) {
        if (known.count(key) == 0)
            fail(where, "unknown key \"" + key + "\"");
    }
}

// REPLY = string | {"repeat": string, "times": n} | {"concat": [REPLY, ...]}
std::string reply_text(const json &value, const std::string &where) {
    if (value.is_string())
        return value.get<std::string>();
    as_object(value, where);
    std::string text;
    // "repeat" is looked for first, but an object with both "repeat" and "concat" does not pass:
    // check_keys() then refuses "concat" as unknown.
    if (value.contains("repeat")) {
        check_keys(value, where, {"repeat", "times"});
        if (!value.contains("times"))
            fail(where, "\"repeat\" needs \"times\"");
        const std::string &unit = as_string(value["repeat"], where + ".repeat");
        long times = as_integer(value["times"], where + ".times", 0, max_reply_size);
        // Tested before memory is reserved: 2 bytes repeated 600000 times make 1200000, above the
        // limit of 1048576, and are refused here.
        if (unit.size() * static_cast<size_t>(times) > max_reply_size)
            fail(where, "reply longer than " + std::to_string(max_reply_size) + " bytes");
        text.reserve(unit.size() * static_cast<size_t>(times));
        for (long i = 0; i < times; ++i)
            text += unit;
    } else if (value.contains("concat")) {
        check_keys(value, where, {"concat"});
        const json &parts = as_array(value["concat"], where + ".concat");
        for (size_t i = 0; i < parts.size(); ++i) {
            // Parts may nest, as each goes through this function again. The index joins the place
            // name, so a bad second part of a reply is reported at ".concat[1]".
            text += reply_text(parts[i], where + ".concat[" + std::to_string(i) + "]");
            // Tested after each part, so a long list stops at the part that passes the limit and
            // the rest is never built.
            if (text.size() > max_reply_size)
                fail(where, "reply longer than " + std::to_string(max_reply_size) + " bytes");
        }
    } else {
        fail(where, "expected a string, {\"repeat\", \"times\"} or {\"concat\"}");
    }
    return text;
}

// Each key is optional: a missing one leaves the field at its default, an empty string or 0.
// Strings are taken as written, with no check of their format.
AccessPoint access_point(const json &value, const std::string &where) {
    as_object(value, where);
    check_keys(value, where, {"bssid", "frequency", "signal", "flags", "ssid"});
    AccessPoint ap;
    if (value.contains("bssid"))
        ap.bssid = as_string(value["bssid"], where + ".bssid");
    if (value.contains("frequency"))
        ap.frequency = static_cast<int>(as_integer(value["frequency"], where + ".frequency",
                                                   std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
    if (value.contains("signal"))
        ap.signal = static_cast<int>(as_integer(value["signal"], where + ".signal",
                                                std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
    if (value.contains("flags"))
        ap.flags = as_string(value["flags"], where + ".flags");
    if (value.contains("ssid"))
        ap.ssid = as_string(value["ssid"], where + ".ssid");
    return ap;
}

ScanOutcome scan_outcome(const json &value, const std::string &where) {
    const std::string &name = as_string(value, where);
    if (name == "ok")
        return ScanOutcome::ok;
    if (name == "fail-busy")
        return ScanOutcome::fail_busy;
    if (name == "fail")
        return ScanOutcome::fail;
    if (name == "cancelled")
        return ScanOutcome::cancelled;
    fail(where, "expected \"ok\", \"fail-busy\", \"fail\" or \"cancelled\", got " + value.dump());
}

ScanEvent scan_event(const json &value, const std::string &where) {
    // A plain string is short for an object with "text" and no delay.
    if (value.is_string())
        return {value.get<std::string>(), std::nullopt};
    as_object(value, where);
    check_keys(value, where, {"text", "delay_ms"});
    if (!value.contains("text"))
        fail(where, "missing \"text\"");
    ScanEvent event{as_string(value["text"], where + ".text"), std::nullopt};
    // A delay of 0 is kept apart from a missing one: 0 ties the event to the scan command, none
    // ties it to the results. The upper bound, 3600000 ms, is one hour and fits an int.
    if (value.contains("delay_ms"))
        event.delay_ms =
            static_cast<int>(as_integer(value["delay_ms"], where + ".delay_ms", 0, 3600000));
    return event;
}

std::vector<std::string> string_list(const json &value, const std::string &where) {
    std::vector<std::string> list;
    const json &array = as_array(value, where);
    for (size_t i = 0; i < array.size(); ++i)
        list.push_back(as_string(array[i], where + "[" + std::to_string(i) + "]"));
    return list;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ScenarioError(path + ": cannot read the file");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw ScenarioError(path + ": cannot read the file");
    return text;
}

} // namespace

// Sets the access points, two on 2.4 GHz and two on 5 GHz; the other fields keep the initial
// values given in the struct.
Scenario default_scenario() {
    Scenario scenario;
    scenario.access_points = {
        {"02:00:00:00:01:00", 2412, -20, "[WPA2-PSK-CCMP][ESS]", "bench-24"},
        {"02:00:00:00:02:00", 5180, -27, "[ESS]", "bench-5g"},
        {"02:00:00:00:03:00", 2437, -48, "[WPA2-PSK-CCMP][WPS][ESS]", "lab-2g"},
        {"02:00:00:00:04:00", 5745, -61, "[WPA2-PSK-CCMP][ESS]", "lab-5g"},
    };
    return scenario;
}

Scenario parse_scenario(const json &document) {
    const std::string top = "scenario";
    as_object(document, top);
    check_keys(document, top,
               {"access_points", "capability", "scan", "results_delay_ms", "events_before_results",
                "results_event", "replies", "no_reply", "reply_delay_ms", "push_before_reply",
                "exit_after_commands"});
    // Keys in the document replace these values and absent keys keep them, so {"results_delay_ms":
    // 50} still reports the four built-in access points.
    Scenario scenario = default_scenario();

    if (document.contains("access_points")) {
        const json &list = as_array(document["access_points"], "access_points");
        // The given list replaces the built-in one instead of adding to it; an empty list is
        // allowed and means no access points.
        scenario.access_points.clear();
        for (size_t i = 0; i < list.size(); ++i)
            scenario.access_points.push_back(
                access_point(list[i], "access_points[" + std::to_string(i) + "]"));
    }
    if (document.contains("capability")) {
        const std::string &name = as_string(document["capability"], "capability");
        if (name == "dual_band")
            scenario.capability = Capability::dual_band;
        else if (name == "2.4ghz")
            scenario.capability = Capability::band_2_4ghz;
        else if (name == "fail")
            scenario.capability = Capability::fail;
        else if (name == "empty")
            scenario.capability = Capability::empty;
        else
            fail("capability",
                 "expected \"dual_band\", \"2.4ghz\", \"fail\" or \"empty\", got \"" + name + "\"");
    }
    if (document.contains("scan")) {
        const json &value = document["scan"];
        // The field starts out holding one "ok", which would otherwise stay in front of the
        // outcomes given here.
        scenario.scan.clear();
        if (value.is_array()) {
            for (size_t i = 0; i < value.size(); ++i)
                scenario.scan.push_back(scan_outcome(value[i], "scan[" + std::to_string(i) + "]"));
            // The last outcome repeats for further scans, so there has to be at least one.
            if (scenario.scan.empty())
                fail("scan", "the list is empty");
        } else {
            scenario.scan.push_back(scan_outcome(value, "scan"));
        }
    }
    if (document.contains("results_delay_ms"))
        scenario.results_delay_ms = static_cast<int>(
            as_integer(document["results_delay_ms"], "results_delay_ms", 0, 3600000));
    if (document.contains("events_before_results")) {
        const json &list = as_array(document["events_before_results"], "events_before_results");
        // Filled apart and then assigned, so that an empty list still sets the optional. That
        // means no events, whereas a missing key means one event per access point on the first
        // scan.
        std::vector<ScanEvent> events;
        for (size_t i = 0; i < list.size(); ++i)
            events.push_back(
                scan_event(list[i], "events_before_results[" + std::to_string(i) + "]"));
        scenario.events_before_results = std::move(events);
    }
    if (document.contains("results_event")) {
        if (!document["results_event"].is_boolean())
            fail("results_event", "expected true or false");
        scenario.results_event = document["results_event"].get<bool>();
    }
    if (document.contains("replies")) {
        for (const auto &[command, value] : as_object(document["replies"], "replies").items()) {
            std::string where = "replies[\"" + command + "\"]";
            std::vector<std::string> list;
            // A list gives one reply per call and a single value becomes a list of one. An empty
            // list is refused, as no last reply would be left to repeat.
            if (value.is_array()) {
                for (size_t i = 0; i < value.size(); ++i)
                    list.push_back(reply_text(value[i], where + "[" + std::to_string(i) + "]"));
                if (list.empty())
                    fail(where, "the list is empty");
            } else {
                list.push_back(reply_text(value, where));
            }
            scenario.replies[command] = std::move(list);
        }
    }
    if (document.contains("no_reply")) {
        // The target is a set, so a command listed twice counts once.
        for (auto &command : string_list(document["no_reply"], "no_reply"))
            scenario.no_reply.insert(std::move(command));
    }
    if (document.contains("reply_delay_ms")) {
        for (const auto &[command, value] :
             as_object(document["reply_delay_ms"], "reply_delay_ms").items())
            scenario.reply_delay_ms[command] = static_cast<int>(
                as_integer(value, "reply_delay_ms[\"" + command + "\"]", 0, 3600000));
    }
    if (document.contains("push_before_reply")) {
        for (const auto &[command, value] :
             as_object(document["push_before_reply"], "push_before_reply").items())
            scenario.push_before_reply[command] =
                string_list(value, "push_before_reply[\"" + command + "\"]");
    }
    if (document.contains("exit_after_commands"))
        scenario.exit_after_commands =
            as_integer(document["exit_after_commands"], "exit_after_commands", 1,
                       std::numeric_limits<long>::max());
    return scenario;
}

Scenario load_scenario_from_environment() {
    const char *name = getenv("WPA_STANDIN_SCENARIO");
    const char *bundled = getenv("BOARD_SCENARIOS");
    std::string path;
    // An empty variable is treated like an unset one, here and for BOARD_SCENARIOS.
    if (name == nullptr || *name == '\0') {
        if (bundled == nullptr || *bundled == '\0')
            return default_scenario();
        path = std::string(bundled) + "/dual_band.json";
    } else if (std::string(name).find('/') == std::string::npos) {
        if (bundled == nullptr || *bundled == '\0')
            throw ScenarioError(std::string("scenario \"") + name +
                                "\" given by name, but BOARD_SCENARIOS is not set");
        // The ending is added to whatever the name is: "lab" becomes "lab.json", and "lab.json"
        // would become "lab.json.json".
        path = std::string(bundled) + "/" + name + ".json";
    } else {
        path = name;
    }

    json document;
    try {
        // An unreadable file raises ScenarioError, which the handler below does not catch; it
        // passes through with the path that read_file() already put in.
        document = json::parse(read_file(path));
    } catch (const json::parse_error &e) {
        throw ScenarioError(path + ": not JSON: " + e.what());
    }
    try {
        Scenario scenario = parse_scenario(document);
        // Replaces the initial "built-in", which stays when no file is read.
        scenario.source = path;
        return scenario;
    } catch (const ScenarioError &e) {
        // parse_scenario() knows the key but not the file, so the path is added here, giving for
        // example "<path>: scan: the list is empty".
        throw ScenarioError(path + ": " + e.what());
    }
}

} // namespace standin
