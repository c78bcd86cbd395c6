/*
 * Turns a Record into JSON of the shape read_record expects. record_json builds the whole from
 * small helpers and a few inline objects; step_json can also be called for a single step. Nothing
 * is checked here, values go out as they stand. A field without a value is written as null and not
 * left out, because the reading side demands an exact set of keys: a key added on one side has to
 * be added on the other.
 */
#include "record/codec.h"

namespace rec {

namespace {

using nlohmann::json;

// Asks whether a value is there, not what it is, so 0, false and an empty text are written as
// themselves.
template <typename T> json nullable(const std::optional<T> &v) {
    return v ? json(*v) : json(nullptr);
}

json ap_json(const MeasuredAccessPoint &ap) {
    return {{"bssid", ap.bssid},
            {"ssid", nullable(ap.ssid)},
            {"frequency", nullable(ap.frequency)},
            {"band", nullable(ap.band)},
            {"signal", nullable(ap.signal)}};
}

json limit_json(const LimitResult &l) {
    // Tests that `seen` is set, not that it is true: a band limit that saw nothing writes false,
    // not null.
    json measured = l.seen ? json(*l.seen) : nullable(l.measured);
    // The unit is looked up from the kind, not stored in the limit, which matches the check in
    // read_limit.
    return {{"kind", l.kind},
            {"name", l.name},
            {"band", nullable(l.band)},
            {"ssid", nullable(l.ssid)},
            {"bssid", nullable(l.bssid)},
            {"step", nullable(l.step)},
            {"measured", measured},
            {"unit", nullable(unit_of_limit(l.kind))},
            {"min", nullable(l.min)},
            {"max", nullable(l.max)},
            {"outcome", outcome_name(l.outcome)}};
}

json board_json(const BoardIdentity &b) {
    return {{"id", nullable(b.id)},
            {"mac", nullable(b.mac)},
            {"machine_id", nullable(b.machine_id)},
            {"serial", nullable(b.serial)},
            {"hostname", nullable(b.hostname)}};
}

json plugin_json(const std::optional<PluginIdentity> &p) {
    // One null stands for the whole plugin; an object of nulls would be refused, as `loaded` and
    // `registered` must be booleans.
    if (!p)
        return nullptr;
    return {{"path", nullable(p->path)},
            {"build_id", nullable(p->build_id)},
            {"package_version", nullable(p->package_version)},
            {"loaded", p->loaded},
            {"registered", p->registered}};
}

json plan_json(const Plan &p) {
    return {{"name", nullable(p.name)},
            {"version", nullable(p.version)},
            {"limits_sha256", nullable(p.limits_sha256)},
            {"limits_content", nullable(p.limits_content)},
            {"commands", p.commands}};
}

} // namespace

json step_json(const Step &s) {
    return {{"index", s.index},
            {"name", s.name},
            {"command", nullable(s.command)},
            {"text", s.text},
            {"start", s.start},
            {"duration_ms", s.duration_ms},
            {"returned", nullable(s.returned)},
            {"result", nullable(s.result)},
            {"outcome", outcome_name(s.outcome)},
            {"cause", nullable(s.cause)},
            {"output", s.output}};
}

json record_json(const Record &r) {
    // A default json is null, so without json::array() a record with no steps would carry null
    // where read() wants an array.
    json steps = json::array();
    for (const Step &s : r.steps)
        steps.push_back(step_json(s));
    json aps = json::array();
    for (const MeasuredAccessPoint &ap : r.measurements.access_points)
        aps.push_back(ap_json(ap));
    json limits = json::array();
    for (const LimitResult &l : r.limits)
        limits.push_back(limit_json(l));
    // nlohmann::json makes an object of a list of pairs that each start with a string. It sorts
    // the keys, so their order here does not show in the output.
    return {
        {"schema", schema_name},
        {"run_id", r.run_id},
        {"station", nullable(r.station)},
        {"board", board_json(r.board)},
        {"dut",
         {{"serial", nullable(r.dut.serial)},
          {"slot", nullable(r.dut.slot)},
          {"attempt", nullable(r.dut.attempt)}}},
        {"host", {{"name", r.host_name}, {"version", r.host_version}}},
        {"plugin", plugin_json(r.plugin)},
        {"limits_file", nullable(r.limits_file)},
        {"plan", plan_json(r.plan)},
        {"start", r.start},
        {"end", r.end},
        {"duration_ms", r.duration_ms},
        {"steps", steps},
        {"measurements",
         {{"access_points", aps},
          {"wifi5g_capable", nullable(r.measurements.wifi5g_capable)},
          {"count_per_band",
           {{"2.4", nullable(r.measurements.count_2g)}, {"5", nullable(r.measurements.count_5g)}}},
          {"units", {{"signal", "dBm"}, {"frequency", "MHz"}, {"count_per_band", "count"}}}}},
        {"limits", limits},
        {"outcome", outcome_name(r.outcome)},
        {"cause", nullable(r.cause)},
        {"causes", r.causes},
        {"log", nullable(r.log)}};
}

} // namespace rec
