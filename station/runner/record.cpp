/*
 * Turns the facts of an attempt into a record of the shared model, and compares a board's record
 * with what the station expects of it. make_record fills a rec::Record and hands it to the codec
 * for its JSON form. other_release, other_limits and foreign share one form: nullopt means a
 * match, and a text says what differs, worded to follow other words in a message. They keep no
 * state between calls.
 */
#include "station/runner/record.h"

#include "record/run_id.h"

#ifndef MERROW_VERSION
#error "MERROW_VERSION: the project's version, set by the build"
#endif

namespace station {

using nlohmann::json;

std::string valid_utf8(const std::string &text) {
    // The library's own replacement (U+FFFD per bad byte), through a round trip.
    return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
        .get<std::string>();
}

json make_record(const MadeRecord &made) {
    rec::Record r;
    r.run_id = made.run_id.empty() ? rec::new_run_id() : made.run_id;
    r.station = made.station;
    r.board.id = made.board;
    r.dut.attempt = made.attempt;
    r.host_name = "merrow-station";
    r.host_version = MERROW_VERSION;
    r.limits_file = made.limits_file;
    r.start = utc_text(made.start);
    // The wall clock may step back between the two.
    r.end = utc_text(made.end < made.start ? made.start : made.end);
    // Taken from the wall clock too: a step back of 2 s would give -2000, which becomes 0 and so
    // agrees with an end held at the start.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(made.end - made.start).count();
    r.duration_ms = ms < 0 ? 0 : static_cast<long>(ms);
    r.measurements.count_2g.reset();
    r.measurements.count_5g.reset();
    // A text that outcome_of does not know is recorded as an error.
    r.outcome = rec::outcome_of(made.outcome).value_or(rec::Outcome::error);
    r.cause = made.cause;
    r.causes = {made.cause};
    if (!made.log.empty())
        r.log = valid_utf8(made.log);
    return rec::record_json(r);
}

namespace {

std::string named(const std::optional<std::string> &v) {
    return v ? "\"" + *v + "\"" : std::string("null");
}

} // namespace

std::optional<std::string> other_release(const rec::Record &r, const Release &expected) {
    const std::optional<std::string> none;
    // `wanted` refers into `expected`, while `given` is a copy, because the record may have no
    // plug-in part and `none` then stands for its value.
    const struct {
        const char *what;
        const std::optional<std::string> &wanted;
        std::optional<std::string> given;
    } checks[] = {
        {"plug-in's build ID", expected.plugin_build_id, r.plugin ? r.plugin->build_id : none},
        {"plug-in's package version", expected.plugin_package_version,
         r.plugin ? r.plugin->package_version : none},
        {"host's version", expected.host_version, r.host_version},
    };
    std::string why;
    // Goes on after a difference, so that one text names them all. With "2.0" wanted and no value
    // given, the optionals differ and the text says null, not the station's "2.0".
    for (const auto &c : checks)
        if (c.wanted && c.given != c.wanted)
            why += std::string(why.empty() ? "" : "; ") + "the record's " + c.what + " is " +
                   named(c.given) + ", not the station's " + named(c.wanted);
    if (why.empty())
        return std::nullopt;
    return why;
}

std::optional<std::string> other_limits(const rec::Record &r, const std::string &sha256) {
    if (r.plan.limits_sha256 == sha256)
        return std::nullopt;
    return "the record was judged on limits of SHA-256 " + named(r.plan.limits_sha256) +
           ", not the station's " + sha256;
}

// Stops at the first difference, unlike other_release: a record with both a wrong board and a
// wrong run id is told by its board alone.
std::optional<std::string> foreign(const rec::Record &r, const Expected &expected) {
    if (expected.station && r.station != expected.station)
        return "the record names station " + named(r.station) + ", not " + named(expected.station);
    if (expected.board && r.board.id != expected.board)
        return "the record names board " + named(r.board.id) + ", not " + named(expected.board);
    if (expected.run_id && r.run_id != *expected.run_id)
        return "the record's run id " + r.run_id + " is not the attempt's " + *expected.run_id;
    return std::nullopt;
}

} // namespace station
