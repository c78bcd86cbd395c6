/*
 * Turns what the storage holds for a window into the JSON the report page shows, and streams the
 * page out in order. write_report drives it: it gathers the summaries, writes the head, has
 * each_line feed a LinesWriter, and closes with the tail. each_line makes two passes over the
 * storage, first the DUTs and then the attempts of those worth detailing. An attempt refers to its
 * DUT by the index of that DUT's line, so the lines have to be counted in the order they are
 * written. Times of the window and the attempts are put into the line's zone here, which must
 * therefore be set beforehand.
 */
#include "station/report/data.h"

#include <unordered_map>
#include <vector>

#include "record/codec.h"
#include "station/report/lines.h"
#include "station/report/report.h"

#include "station/storage/figures.h"
#include "station/storage/time_text.h"

namespace station::report {
namespace {

using nlohmann::json;

using rec::member;

// Anything that is not a string, null included, reads as "", so callers need no check of their
// own.
std::string text(const json &v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Cut at a UTF-8 character's start, so the tail stays valid text.
std::string tail(const std::string &log) {
    if (log.size() <= log_tail_bytes)
        return log;
    std::size_t at = log.size() - log_tail_bytes;
    // UTF-8 continuation bytes have 10 as their top two bits. If the cut falls on the second byte
    // of a three-byte character, at moves on by two and the tail is 2046 bytes long.
    while (at < log.size() && (static_cast<unsigned char>(log[at]) & 0xC0) == 0x80)
        ++at;
    return log.substr(at);
}

// The station's log when it made the record, else what the steps that did
// not pass printed (kept in the record as the board gave it).
std::string log_of(const json &record) {
    // An empty string counts as a log too: the steps are looked at only when "log" is not a
    // string.
    if (const json &log = member(record, "log"); log.is_string())
        return tail(log.get<std::string>());
    std::string log;
    const json &steps = member(record, "steps");
    if (steps.is_array()) {
        for (const json &step : steps) {
            const std::string output = text(member(step, "output"));
            // A step without an outcome is treated as not passed, so its output is kept.
            if (text(member(step, "outcome")) == "PASS" || output.empty())
                continue;
            log += text(member(step, "name")) + ":\n" + output;
            if (log.back() != '\n')
                log += '\n';
        }
    }
    // The limit applies to the joined text, so with much output it is the last steps that remain.
    return tail(log);
}

// Gives null for a time that is missing or cannot be read, so the page gets either a local time or
// null.
json local(const json &utc) {
    if (!utc.is_string())
        return nullptr;
    const auto canonical = canonical_time(utc.get<std::string>());
    return canonical ? json(local_text(*canonical, true)) : json(nullptr);
}

json window_json(const Filter &filter) {
    json w = {{"since", filter.since ? local(*filter.since) : json(nullptr)},
              {"until", filter.until ? local(*filter.until) : json(nullptr)},
              {"station", filter.station ? json(*filter.station) : json(nullptr)},
              {"zone", time_zone_name()},
              {"heading", nullptr}};
    if (filter.since) {
        const auto since = canonical_time(*filter.since);
        std::string heading = local_day(*since);
        if (filter.until) {
            // The last moment inside the window names its last day.
            const auto until = canonical_time(*filter.until);
            // The until bound is outside the window. For the day 2026-12-24 it is the midnight
            // that begins the 25th; one millisecond earlier is still the 24th, so the heading
            // stays a single date.
            const std::string last = local_day(utc_text_of(epoch_ms(*until) - 1));
            if (last != heading)
                heading += " to " + last;
        }
        w["heading"] = heading;
        // Present only when the window has a start, and taken at that start.
        w["offset"] = local_offset(*since);
    }
    return w;
}

} // namespace

// Steps and limits are bare lists that LinesWriter::attempt reads by position, so a field added or
// moved here has to change there as well.
json attempt_detail(const json &record) {
    json steps = json::array();
    if (const json &s = member(record, "steps"); s.is_array())
        for (const json &step : s)
            steps.push_back({member(step, "name"), member(step, "duration_ms"),
                             member(step, "outcome"), member(step, "cause")});
    json limits = json::array();
    if (const json &l = member(record, "limits"); l.is_array())
        for (const json &limit : l)
            limits.push_back({member(limit, "kind"), member(limit, "name"), member(limit, "band"),
                              member(limit, "measured"), member(limit, "min"), member(limit, "max"),
                              member(limit, "outcome")});
    return {{"run_id", member(record, "run_id")},
            {"start", local(member(record, "start"))},
            {"station", member(record, "station")},
            {"slot", member(member(record, "dut"), "slot")},
            {"outcome", member(record, "outcome")},
            {"cause", member(record, "cause")},
            {"duration_ms", member(record, "duration_ms")},
            {"steps", std::move(steps)},
            {"limits", std::move(limits)},
            {"log", log_of(record)}};
}

json gather(Storage &storage, const Filter &filter) {
    return {{"window", window_json(filter)},
            {"figures", storage.figures(filter, true)},
            {"causes", storage.causes(filter)},
            {"signals", storage.signals(filter)},
            {"durations", storage.durations(filter)}};
}

std::size_t each_line(Storage &storage, const Filter &filter,
                      const std::function<void(const json &)> &line,
                      const std::function<void(std::size_t, const json &)> &attempt) {
    // The names are passed to the second query; index maps the same names to their line numbers.
    std::vector<std::string> detailed;
    std::unordered_map<std::string, std::size_t> index;
    std::size_t undetailed = 0, lines = 0;
    storage.each_dut(filter, [&](const json &d) {
        // A DUT that passed at its one attempt needs no more than its line.
        const bool plain = d["attempts"] == 1 && d["final"] == "PASS";
        if (!plain) {
            if (detailed.size() < detailed_duts) {
                detailed.push_back(text(d["dut"]));
                // lines is still this DUT's own index, since it is raised only after the line has
                // been handed on.
                index.emplace(detailed.back(), lines);
            } else {
                // Past the limit a DUT keeps its line and is only counted, so the page can say how
                // many lack details.
                ++undetailed;
            }
        }
        line(d);
        ++lines;
    });
    if (detailed.empty())
        return undetailed;
    storage.each_attempt(filter, detailed, [&](const json &record) {
        const auto dut = dut_of(record);
        // A record that names no DUT is looked up by its run id, which finds a line only if that
        // line carried the run id as its dut. A record without a match is passed over.
        const auto it = index.find(dut.value_or(text(member(record, "run_id"))));
        if (it != index.end())
            attempt(it->second, attempt_detail(record));
    });
    return undetailed;
}

void write_report(Storage &storage, const Filter &filter, const std::string &chartjs,
                  const std::string &generated, const std::function<void(std::string_view)> &put) {
    // The summaries are read before the first put, so a query that fails here throws before any of
    // the page is handed over.
    const json summary = gather(storage, filter);
    put(page_head(summary, generated));
    // Stays empty for a window without a start; the LinesWriter then takes the first start it can
    // read as its base.
    std::optional<std::int64_t> base;
    if (filter.since)
        if (const auto since = canonical_time(*filter.since))
            base = epoch_ms(*since);
    LinesWriter lines(put, summary, base);
    const std::size_t undetailed = each_line(
        storage, filter, [&](const json &d) { lines.dut(d); },
        [&](std::size_t at, const json &detail) { lines.attempt(at, detail); });
    // The number left out is known only once each_line has returned. finish closes the JSON, so it
    // has to come before the tail.
    lines.finish(undetailed);
    put(page_tail(chartjs));
}

} // namespace station::report
