/*
 * Writes the report's data as one JSON object, piece by piece while the window is read, in a form
 * that keeps it small. Repeated texts become indexes into tables, a DUT's name drops the start it
 * shares with the line before, and start times become gaps in seconds. The calls have to come in
 * order: the constructor, dut for the lines, attempt for the details, then finish, since each
 * continues the JSON where the last one stopped. Tables and base time come at the end, because
 * earlier calls may still add to them.
 */
#include "station/report/lines.h"

#include "station/report/escape.h"
#include "station/storage/time_text.h"

namespace station::report {

using nlohmann::json;

namespace {

// The ASCII characters `dut` starts with as `last` does: as many bytes as
// the page's script counts characters.
std::size_t shared_prefix(const std::string &last, const std::string &dut) {
    // After "AB1299" the name "AB1234" shares 4 characters, so its line carries 4 and "34".
    std::size_t n = 0;
    while (n < last.size() && n < dut.size() && last[n] == dut[n] &&
           static_cast<unsigned char>(dut[n]) < 0x80)
        ++n;
    return n;
}

std::optional<std::int64_t> seconds_of(const json &utc) {
    if (!utc.is_string())
        return std::nullopt;
    const auto canonical = canonical_time(utc.get<std::string>());
    if (!canonical)
        return std::nullopt;
    const std::int64_t ms = epoch_ms(*canonical);
    // Integer division rounds towards zero, so times before 1970 are rounded down by hand: -1 ms
    // gives -(1000 / 1000) = -1, and -1000 ms gives -(1999 / 1000) = -1 as well.
    return ms >= 0 ? ms / 1000 : -((999 - ms) / 1000);
}

std::string text(const json &v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// A text as its index in `table`, null for none; anything else a record
// may hold there is shown as its JSON.
json index_of(TextTable &table, const json &v) {
    if (v.is_null())
        return nullptr;
    return table.index(v.is_string() ? v.get<std::string>()
                                     : v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A list that is too short, or no list at all, gives a null. It is static so that the returned
// reference stays valid.
const json &item(const json &list, std::size_t at) {
    static const json none;
    return list.is_array() && at < list.size() ? list[at] : none;
}

// Hours as numbers since the epoch, stations by the table: the week's
// hundreds of hours per station are most of the summaries otherwise.
json compact_hours(const json &hours, TextTable &stations) {
    json out = json::array();
    if (!hours.is_array())
        return out;
    for (const json &h : hours) {
        const json hour = h.value("hour", json());
        const auto canonical =
            hour.is_string() ? canonical_time(hour.get<std::string>()) : std::nullopt;
        // The fields are read by position. Dividing by the 3600000 ms of an hour makes 01:00 UTC
        // on 2 January 1970 the number 25.
        out.push_back({index_of(stations, h.value("station", json())),
                       canonical ? json(epoch_ms(*canonical) / 3600000) : json(nullptr),
                       h.value("yield", json()), h.value("judged", json())});
    }
    return out;
}

} // namespace

std::size_t TextTable::index(const std::string &text) {
    // A new text is given the current size, which is the place push_back is about to put it in.
    // Texts are only appended, so an index already written stays right.
    const auto [it, fresh] = at_.try_emplace(text, texts_.size());
    if (fresh)
        texts_.push_back(text);
    return it->second;
}

LinesWriter::LinesWriter(const Sink &put, const json &summary, std::optional<std::int64_t> base_ms)
    : put_(put) {
    // Rounded the same way as seconds_of, so that the gaps counted from the base are exact.
    if (base_ms)
        base_s_ = *base_ms >= 0 ? *base_ms / 1000 : -((999 - *base_ms) / 1000);
    // A copy, so the caller's summary keeps its full hours. Compacting them fills the same
    // stations table that the DUT lines and attempts use later.
    json shown = summary;
    if (shown.is_object() && shown.contains("figures") && shown["figures"].is_object() &&
        shown["figures"].contains("hours"))
        shown["figures"]["hours"] = compact_hours(shown["figures"]["hours"], stations_);
    put_("{\"summary\":");
    put_(script_json(shown));
    put_(",\"duts\":[");
}

// Returns the line's index, counted from 0, which is what attempt expects as its first argument.
std::size_t LinesWriter::dut(const json &line) {
    const std::string dut = text(line.value("dut", json()));
    const std::size_t shared = shared_prefix(last_dut_, dut);
    const auto start = seconds_of(line.value("start", json()));
    // With no base given, the first start that can be read becomes the base and its own gap is 0.
    if (start && !base_s_)
        base_s_ = *start;
    json start_gap = nullptr;
    if (start) {
        // With a base of 1000 s, starts at 1060 and 1050 give gaps of 60 and -10. A line without a
        // start gets null and leaves previous_s_ alone, so the next gap counts from the last known
        // start.
        start_gap = *start - (previous_s_ ? *previous_s_ : *base_s_);
        previous_s_ = *start;
    }
    const json attempts = line.value("attempts", json());
    const json final_outcome = line.value("final", json());
    json out = {shared,
                dut.substr(shared),
                stations_.index(text(line.value("station", json()))),
                slots_.index(text(line.value("slot", json()))),
                start_gap,
                line.value("duration_ms", json())};
    const json cause = line.value("cause", json());
    // A DUT that passed at its one attempt needs no more for its row.
    if (attempts != 1 || final_outcome != "PASS" || line.value("first", json()) != "PASS" ||
        !cause.is_null()) {
        const auto last = seconds_of(line.value("last_start", json()));
        // These five fields make a row of eleven instead of six, so the length of a row tells
        // which kind it is.
        out.push_back(attempts);
        out.push_back(index_of(outcomes_, line.value("first", json())));
        out.push_back(index_of(outcomes_, final_outcome));
        out.push_back(index_of(causes_, cause));
        // The time from the first start to the last, null when there was a single attempt or
        // either time cannot be read.
        out.push_back(last && start && attempts != 1 ? json(*last - *start) : json(nullptr));
    }
    put_(lines_ == 0 ? "" : ",");
    put_(script_json(out));
    last_dut_ = dut;
    return lines_++;
}

// Closes the list of DUTs and opens the details, once. finish calls it too, so a window without
// details still gets an empty list. A dut call after this would land in the wrong list.
void LinesWriter::begin_details() {
    if (!in_details_)
        put_("],\"details\":[");
    in_details_ = true;
}

void LinesWriter::attempt(std::size_t index, const json &detail) {
    begin_details();
    const auto field = [&](const char *key) { return detail.value(key, json()); };
    json steps = json::array();
    if (const json s = field("steps"); s.is_array())
        for (const json &step : s)
            steps.push_back({index_of(words_, item(step, 0)), item(step, 1),
                             index_of(outcomes_, item(step, 2)), index_of(causes_, item(step, 3))});
    json limits = json::array();
    if (const json l = field("limits"); l.is_array())
        for (const json &limit : l)
            limits.push_back({index_of(words_, item(limit, 0)), index_of(words_, item(limit, 1)),
                              index_of(words_, item(limit, 2)), item(limit, 3), item(limit, 4),
                              item(limit, 5), index_of(outcomes_, item(limit, 6))});
    const json out = {index,
                      field("run_id"),
                      field("start"),
                      index_of(stations_, field("station")),
                      index_of(slots_, field("slot")),
                      index_of(outcomes_, field("outcome")),
                      index_of(causes_, field("cause")),
                      field("duration_ms"),
                      std::move(steps),
                      std::move(limits),
                      field("log")};
    put_(details_++ == 0 ? "" : ",");
    put_(script_json(out));
}

void LinesWriter::finish(std::size_t undetailed) {
    begin_details();
    const json tables = {{"stations", stations_.texts()},
                         {"slots", slots_.texts()},
                         {"outcomes", outcomes_.texts()},
                         {"causes", causes_.texts()},
                         {"words", words_.texts()}};
    put_("],\"tables\":");
    put_(script_json(tables));
    put_(",\"base_ms\":");
    // The base is kept in whole seconds, so a given 1234567 ms is written as 1234000, the value
    // the gaps were counted from. It is null when no base was given and no line had a readable
    // start.
    put_(base_s_ ? std::to_string(*base_s_ * 1000) : std::string("null"));
    put_(",\"undetailed\":" + std::to_string(undetailed) + "}");
}

} // namespace station::report
