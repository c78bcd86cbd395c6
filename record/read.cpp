/*
 * Turns JSON into a Record, or says which rule is broken and where. record_of_line picks records
 * out of mixed lines and hands them to read_record, which runs read() from the top object
 * downwards. The keys of an object are settled by object() before its values go through small
 * typed readers, each given the value and its path. The first broken rule throws Broken, so
 * nothing half-read gets out; read_record turns the exception into the caller's `why`. Rules that
 * span several fields come after the fields they compare.
 */
#include "record/codec.h"

#include <cmath>
#include <initializer_list>
#include <regex>
#include <stdexcept>

#include "record/run_id.h"
#include "record/time.h"

namespace rec {

namespace {

using nlohmann::json;

// The first broken rule, with the path to it.
struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Does not return, so callers may use a value right after its check, and outcome() can end without
// a return. "steps/3/name" and "is no step's name" give "steps/3/name: is no step's name".
[[noreturn]] void broken(const std::string &where, const std::string &what) {
    throw Broken(where + ": " + what);
}

const std::regex &mac_pattern() {
    static const std::regex p("^[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}$");
    return p;
}

const std::regex &step_name_pattern() {
    // The ^ and $ hold the whole name to the list. Frames take one to three digits: "frame-255"
    // passes, "frame-1000" does not.
    static const std::regex p(
        "^(open|scan|show-bssid|close|show-bssid-signal|show-bssid-signal-freq|"
        "show-ssid-bssid-freq|show-all|band-check|at-run|bad-command|frame-[0-9]{1,3})$");
    return p;
}

// regex_search is content with a match anywhere inside the text, so a pattern passed here must
// carry its own ^ and $.
bool matches(const std::string &s, const std::regex &p) {
    return std::regex_search(s, p);
}

// Lower-case digits only, and an empty text is no hex. `pairs` asks for whole bytes: "0a1" fails
// with it and passes without.
bool is_hex(const std::string &s, bool pairs) {
    if (s.empty() || (pairs && s.size() % 2 != 0))
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// An object with exactly these keys.
const json &object(const json &j, const std::string &where,
                   std::initializer_list<const char *> keys) {
    // Callers index with j["..."] right after this. On a const json that operator requires the key
    // to exist, so this check has to come first.
    if (!j.is_object())
        broken(where, "is no object");
    for (const char *k : keys)
        if (!j.contains(k))
            broken(where, std::string("has no \"") + k + "\"");
    // The wanted keys are all present by now, so equal sizes leave no room for another. With 3
    // wanted and 4 found, the loop finds the extra one to name it.
    if (j.size() != keys.size())
        for (const auto &item : j.items()) {
            bool known = false;
            for (const char *k : keys)
                known = known || item.key() == k;
            if (!known)
                broken(where, "has a key \"" + item.key() + "\" no record has");
        }
    return j;
}

// Extends a path by one key: "steps/3" and "cause" give "steps/3/cause".
std::string sub(const std::string &where, const std::string &key) {
    return where.empty() ? key : where + "/" + key;
}

std::string text(const json &j, const std::string &where) {
    if (!j.is_string())
        broken(where, "is no string");
    return j.get<std::string>();
}

std::optional<std::string> text_or_null(const json &j, const std::string &where) {
    if (j.is_null())
        return std::nullopt;
    return text(j, where);
}

bool boolean(const json &j, const std::string &where) {
    if (!j.is_boolean())
        broken(where, "is no boolean");
    return j.get<bool>();
}

// JSON's integers include 2.0, as the schema's "integer" does.
long long integer(const json &j, const std::string &where, std::optional<double> least = {},
                  std::optional<double> most = {}) {
    // A double is near enough for the range checks. Unsigned is asked first because
    // is_number_integer() is true for it too, and a value above the signed maximum must not be
    // read as long long.
    double v = 0;
    if (j.is_number_unsigned())
        v = static_cast<double>(j.get<unsigned long long>());
    else if (j.is_number_integer())
        v = static_cast<double>(j.get<long long>());
    else if (j.is_number_float() && std::isfinite(j.get<double>()) &&
             j.get<double>() == std::trunc(j.get<double>()))
        v = j.get<double>();
    else
        broken(where, "is no integer");
    // Both bounds are inclusive. With `most` at 255, 256 ends here and does not reach the caller's
    // narrowing cast.
    if ((least && v < *least) || (most && v > *most))
        broken(where, "is out of range");
    // Beyond what a long holds nothing is measured.
    if (v < -9.2e18 || v > 9.2e18)
        broken(where, "is out of range");
    // 2.0 is stored as a float, so v itself is cast. The check above comes first because casting
    // something like 1e300 to long long is undefined.
    if (j.is_number_float())
        return static_cast<long long>(v);
    // Read again from j, not taken from v: a double drops digits beyond 2^53, so 9007199254740993
    // would come back as 9007199254740992.
    return j.is_number_unsigned() ? static_cast<long long>(j.get<unsigned long long>())
                                  : j.get<long long>();
}

std::optional<long long> integer_or_null(const json &j, const std::string &where,
                                         std::optional<double> least = {},
                                         std::optional<double> most = {}) {
    if (j.is_null())
        return std::nullopt;
    return integer(j, where, least, most);
}

// The caller's list decides: aborted is accepted for the record as a whole, but not for a step or
// a limit. Unknown and disallowed names get the same message.
Outcome outcome(const json &j, const std::string &where, std::initializer_list<Outcome> allowed) {
    if (j.is_string())
        if (const auto o = outcome_of(j.get<std::string>()))
            for (Outcome a : allowed)
                if (*o == a)
                    return a;
    broken(where, "is no outcome allowed here");
}

// Needs the outcome already read: a PASS must have null here, any other outcome a string that
// cause_allowed accepts for it.
std::optional<std::string> cause(const json &j, const std::string &where, Outcome o) {
    if (o == Outcome::pass) {
        if (!j.is_null())
            broken(where, "is set on a PASS");
        return std::nullopt;
    }
    if (!j.is_string() || !cause_allowed(o, j.get<std::string>()))
        broken(where, std::string("is no cause of ") + outcome_name(o));
    return j.get<std::string>();
}

// Checks the form but returns the text as it stood, so the record keeps its times as strings.
// Parsing a returned text again yields a value.
std::string timestamp(const json &j, const std::string &where) {
    std::string t = text(j, where);
    if (!parse_utc(t))
        broken(where, "is no UTC time with milliseconds");
    return t;
}

std::optional<std::string> mac(const json &j, const std::string &where) {
    auto m = text_or_null(j, where);
    if (m && !matches(*m, mac_pattern()))
        broken(where, "is no MAC address");
    return m;
}

std::optional<std::string> band(const json &j, const std::string &where) {
    auto b = text_or_null(j, where);
    if (b && *b != "2.4" && *b != "5")
        broken(where, "is no band");
    return b;
}

BoardIdentity read_board(const json &j) {
    object(j, "board", {"id", "mac", "machine_id", "serial", "hostname"});
    BoardIdentity b;
    b.id = text_or_null(j["id"], "board/id");
    b.mac = mac(j["mac"], "board/mac");
    b.machine_id = text_or_null(j["machine_id"], "board/machine_id");
    b.serial = text_or_null(j["serial"], "board/serial");
    b.hostname = text_or_null(j["hostname"], "board/hostname");
    return b;
}

Dut read_dut(const json &j) {
    object(j, "dut", {"serial", "slot", "attempt"});
    Dut d;
    d.serial = text_or_null(j["serial"], "dut/serial");
    d.slot = text_or_null(j["slot"], "dut/slot");
    if (auto a = integer_or_null(j["attempt"], "dut/attempt", 1, 1000000))
        d.attempt = static_cast<int>(*a);
    return d;
}

// Null as a whole means there is no plugin identity, which differs from an object with null
// fields. read() refuses that null on a PASS.
std::optional<PluginIdentity> read_plugin(const json &j) {
    if (j.is_null())
        return std::nullopt;
    object(j, "plugin", {"path", "build_id", "package_version", "loaded", "registered"});
    PluginIdentity p;
    p.path = text_or_null(j["path"], "plugin/path");
    p.build_id = text_or_null(j["build_id"], "plugin/build_id");
    if (p.build_id && !is_hex(*p.build_id, true))
        broken("plugin/build_id", "is no build ID in hex");
    p.package_version = text_or_null(j["package_version"], "plugin/package_version");
    p.loaded = boolean(j["loaded"], "plugin/loaded");
    p.registered = boolean(j["registered"], "plugin/registered");
    return p;
}

Plan read_plan(const json &j) {
    object(j, "plan", {"name", "version", "limits_sha256", "limits_content", "commands"});
    Plan p;
    p.name = text_or_null(j["name"], "plan/name");
    p.version = text_or_null(j["version"], "plan/version");
    p.limits_sha256 = text_or_null(j["limits_sha256"], "plan/limits_sha256");
    // 64 digits are 32 bytes; the length test already makes the count even, so is_hex need not ask
    // for pairs.
    if (p.limits_sha256 && (p.limits_sha256->size() != 64 || !is_hex(*p.limits_sha256, false)))
        broken("plan/limits_sha256", "is no SHA-256 in hex");
    p.limits_content = text_or_null(j["limits_content"], "plan/limits_content");
    if (!j["commands"].is_array())
        broken("plan/commands", "is no array");
    for (std::size_t i = 0; i < j["commands"].size(); ++i)
        p.commands.push_back(text(j["commands"][i], "plan/commands/" + std::to_string(i)));
    return p;
}

Step read_step(const json &j, const std::string &where) {
    object(j, where,
           {"index", "name", "command", "text", "start", "duration_ms", "returned", "result",
            "outcome", "cause", "output"});
    Step s;
    s.index = static_cast<int>(integer(j["index"], sub(where, "index"), 0, 1000000));
    s.name = text(j["name"], sub(where, "name"));
    if (!matches(s.name, step_name_pattern()))
        broken(sub(where, "name"), "is no step's name");
    if (auto c = integer_or_null(j["command"], sub(where, "command"), 0, 255))
        s.command = static_cast<int>(*c);
    s.text = text(j["text"], sub(where, "text"));
    s.start = timestamp(j["start"], sub(where, "start"));
    s.duration_ms = static_cast<long>(integer(j["duration_ms"], sub(where, "duration_ms"), 0));
    // The full range of a 32-bit int, so the cast loses nothing: -1 passes, 2147483648 is out of
    // range. Both bounds are exact as doubles.
    if (auto r =
            integer_or_null(j["returned"], sub(where, "returned"), -2147483648.0, 2147483647.0))
        s.returned = static_cast<int>(*r);
    if (auto r = integer_or_null(j["result"], sub(where, "result"), 0, 255))
        s.result = static_cast<int>(*r);
    // Has to come before the cause, which is judged against it.
    s.outcome = outcome(j["outcome"], sub(where, "outcome"),
                        {Outcome::pass, Outcome::fail, Outcome::error});
    s.cause = cause(j["cause"], sub(where, "cause"), s.outcome);
    s.output = text(j["output"], sub(where, "output"));
    return s;
}

MeasuredAccessPoint read_ap(const json &j, const std::string &where) {
    object(j, where, {"bssid", "ssid", "frequency", "band", "signal"});
    MeasuredAccessPoint ap;
    // mac() lets null through, but an access point must have an address; without the check, *bssid
    // would read an empty optional.
    auto bssid = mac(j["bssid"], sub(where, "bssid"));
    if (!bssid)
        broken(sub(where, "bssid"), "is no string");
    ap.bssid = *bssid;
    ap.ssid = text_or_null(j["ssid"], sub(where, "ssid"));
    if (auto f = integer_or_null(j["frequency"], sub(where, "frequency"), 2400, 7125))
        ap.frequency = static_cast<int>(*f);
    ap.band = band(j["band"], sub(where, "band"));
    // Two optionals are compared: both must be empty or hold the same text. Without a frequency
    // the band must be null; with one, band_of decides.
    if (ap.band != (ap.frequency ? band_of(*ap.frequency) : std::nullopt))
        broken(sub(where, "band"), "does not agree with the frequency");
    if (auto s = integer_or_null(j["signal"], sub(where, "signal"), -127, 0))
        ap.signal = static_cast<int>(*s);
    return ap;
}

Measurements read_measurements(const json &j) {
    object(j, "measurements", {"access_points", "wifi5g_capable", "count_per_band", "units"});
    Measurements m;
    if (!j["access_points"].is_array())
        broken("measurements/access_points", "is no array");
    for (std::size_t i = 0; i < j["access_points"].size(); ++i)
        m.access_points.push_back(
            read_ap(j["access_points"][i], "measurements/access_points/" + std::to_string(i)));
    if (!j["wifi5g_capable"].is_null())
        m.wifi5g_capable = boolean(j["wifi5g_capable"], "measurements/wifi5g_capable");
    const json &counts = object(j["count_per_band"], "measurements/count_per_band", {"2.4", "5"});
    // Null means no count was given, 0 is a count of none, and 20 is the highest accepted.
    auto count = [&](const char *key) -> std::optional<int> {
        auto c =
            integer_or_null(counts[key], std::string("measurements/count_per_band/") + key, 0, 20);
        return c ? std::optional<int>(static_cast<int>(*c)) : std::nullopt;
    };
    m.count_2g = count("2.4");
    m.count_5g = count("5");
    const json &units =
        object(j["units"], "measurements/units", {"signal", "frequency", "count_per_band"});
    // A json number or null simply compares unequal to a literal, so no type check is needed
    // first.
    if (units["signal"] != "dBm" || units["frequency"] != "MHz" ||
        units["count_per_band"] != "count")
        broken("measurements/units", "are not dBm, MHz and count");
    return m;
}

LimitResult read_limit(const json &j, const std::string &where) {
    object(j, where,
           {"kind", "name", "band", "ssid", "bssid", "step", "measured", "unit", "min", "max",
            "outcome"});
    LimitResult l;
    // Read first, because the kind settles what type `measured` has and which unit goes with it.
    l.kind = text(j["kind"], sub(where, "kind"));
    if (l.kind != "band" && l.kind != "reference" && l.kind != "count" && l.kind != "step-time" &&
        l.kind != "run-time")
        broken(sub(where, "kind"), "is no kind of limit");
    l.name = text(j["name"], sub(where, "name"));
    l.band = band(j["band"], sub(where, "band"));
    l.ssid = text_or_null(j["ssid"], sub(where, "ssid"));
    l.bssid = mac(j["bssid"], sub(where, "bssid"));
    l.step = text_or_null(j["step"], sub(where, "step"));
    const json &measured = j["measured"];
    // A band limit answers yes or no and fills `seen`; the other kinds carry a whole number and
    // fill `measured`. Null leaves both unset.
    if (l.kind == "band") {
        if (!measured.is_null())
            l.seen = boolean(measured, sub(where, "measured"));
    } else if (auto v = integer_or_null(measured, sub(where, "measured"))) {
        l.measured = static_cast<long>(*v);
    }
    // A kind with a unit must state exactly that one; a kind for which unit_of_limit gives none
    // must have null.
    const auto unit = unit_of_limit(l.kind);
    if (unit ? j["unit"] != *unit : !j["unit"].is_null())
        broken(sub(where, "unit"), "is not the unit of a " + l.kind + " limit");
    if (auto v = integer_or_null(j["min"], sub(where, "min")))
        l.min = static_cast<long>(*v);
    if (auto v = integer_or_null(j["max"], sub(where, "max")))
        l.max = static_cast<long>(*v);
    // Only what was measured can pass; the plan's fault (nothing measured it) is an error.
    l.outcome = measured.is_null()
                    ? outcome(j["outcome"], sub(where, "outcome"), {Outcome::fail, Outcome::error})
                    : outcome(j["outcome"], sub(where, "outcome"), {Outcome::pass, Outcome::fail});
    return l;
}

Record read(const json &j) {
    object(j, "(the record)",
           {"schema", "run_id", "station", "board", "dut", "host", "plugin", "limits_file", "plan",
            "start", "end", "duration_ms", "steps", "measurements", "limits", "outcome", "cause",
            "causes", "log"});
    if (j["schema"] != schema_name)
        broken("schema", std::string("is not \"") + schema_name + "\"");
    Record r;
    r.run_id = text(j["run_id"], "run_id");
    if (!is_run_id(r.run_id))
        broken("run_id", "is no random UUID in lower case");
    r.station = text_or_null(j["station"], "station");
    r.board = read_board(j["board"]);
    r.dut = read_dut(j["dut"]);
    const json &host = object(j["host"], "host", {"name", "version"});
    r.host_name = text(host["name"], "host/name");
    if (r.host_name != "morve-host" && r.host_name != "merrow-station")
        broken("host/name", "is neither morve-host nor merrow-station");
    r.host_version = text(host["version"], "host/version");
    r.plugin = read_plugin(j["plugin"]);
    r.limits_file = text_or_null(j["limits_file"], "limits_file");
    r.plan = read_plan(j["plan"]);
    r.start = timestamp(j["start"], "start");
    r.end = timestamp(j["end"], "end");
    // timestamp() has let both texts through, so parse_utc yields a value and the dereferences
    // hold. Equal times pass.
    if (*parse_utc(r.end) < *parse_utc(r.start))
        broken("end", "is before the start");
    r.duration_ms = static_cast<long>(integer(j["duration_ms"], "duration_ms", 0));
    if (!j["steps"].is_array())
        broken("steps", "is no array");
    for (std::size_t i = 0; i < j["steps"].size(); ++i)
        r.steps.push_back(read_step(j["steps"][i], "steps/" + std::to_string(i)));
    r.measurements = read_measurements(j["measurements"]);
    if (!j["limits"].is_array())
        broken("limits", "is no array");
    for (std::size_t i = 0; i < j["limits"].size(); ++i)
        r.limits.push_back(read_limit(j["limits"][i], "limits/" + std::to_string(i)));
    r.outcome = outcome(j["outcome"], "outcome",
                        {Outcome::pass, Outcome::fail, Outcome::error, Outcome::aborted});
    r.cause = cause(j["cause"], "cause", r.outcome);
    const json &causes = j["causes"];
    if (!causes.is_array())
        broken("causes", "is no array");
    for (std::size_t i = 0; i < causes.size(); ++i) {
        const std::string where = "causes/" + std::to_string(i);
        const std::string c = text(causes[i], where);
        // Held to the known causes but not to this record's outcome. Only the first entry is tied
        // to the outcome, through the check against r.cause below.
        if (!cause_known(c))
            broken(where, "is no cause");
        r.causes.push_back(c);
    }
    if (r.outcome == Outcome::pass ? !r.causes.empty() : r.causes.empty())
        broken("causes", r.outcome == Outcome::pass ? "are given for a PASS" : "are empty");
    // cause() has set r.cause for anything but a PASS, so there is a value to compare with. With
    // cause A the list may be A, B but not B, A.
    if (!r.causes.empty() && r.causes.front() != r.cause)
        broken("causes/0", "is not the cause");
    r.log = text_or_null(j["log"], "log");
    if (r.outcome == Outcome::pass) {
        // A PASS is the board's, proven: the plug-in ran, something was tested, all held.
        if (!r.plugin || !r.plugin->loaded || !r.plugin->registered)
            broken("plugin", "did not load and register on a PASS");
        // Needed on its own, since the loop below finds no fault in an empty list. An empty limits
        // list, by contrast, is accepted.
        if (r.steps.empty())
            broken("steps", "are none on a PASS");
        for (std::size_t i = 0; i < r.steps.size(); ++i)
            if (r.steps[i].outcome != Outcome::pass)
                broken("steps/" + std::to_string(i) + "/outcome", "is not PASS on a PASS");
        for (std::size_t i = 0; i < r.limits.size(); ++i)
            if (r.limits[i].outcome != Outcome::pass)
                broken("limits/" + std::to_string(i) + "/outcome", "is not PASS on a PASS");
    }
    return r;
}

} // namespace

// `why` is written on failure and left untouched on success. Errors thrown by the JSON library
// become a reason too; other exceptions go on to the caller.
std::optional<Record> read_record(const json &j, std::string &why) {
    try {
        return read(j);
    } catch (const Broken &e) {
        why = e.what();
    } catch (const json::exception &e) {
        why = std::string("(the record): ") + e.what();
    }
    return std::nullopt;
}

// Has three results: a Record, nullopt with `why` empty for a line that is no record, and nullopt
// with `why` filled for a broken one. Clearing `why` first keeps the last two apart when the
// caller reuses the string.
std::optional<Record> record_of_line(const std::string &line, std::string &why) {
    why.clear();
    // Cheap test first: most lines are steps.
    if (line.find(schema_name) == std::string::npos)
        return std::nullopt;
    // The false makes parse return a discarded value for bad text instead of throwing.
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
        // A record cut short or garbled is still a record that claims to be one.
        if (line.find(std::string("\"") + schema_name + "\"") != std::string::npos)
            why = "(the record): not JSON";
        return std::nullopt;
    }
    // The name can also occur elsewhere, for instance inside a step's output. Such a line is no
    // broken record, so `why` stays empty.
    if (!j.is_object() || !j.contains("schema") || j["schema"] != schema_name)
        return std::nullopt;
    return read_record(j, why);
}

} // namespace rec
