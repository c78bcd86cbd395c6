/*
 * Splits one JSON record into rows of four tables: runs, steps, access_points and limits.
 * insert_record checks the record, writes the run with its whole JSON, and hands the nested arrays
 * to the insert helpers only if that run was new. The helpers read fields through member and turn
 * them into column values with text, number and time_of, which give NULL for a missing field
 * instead of throwing. No transaction is opened here, so the caller's must hold the rows together.
 */
#include "station/storage/record_rows.h"

#include <algorithm>
#include <stdexcept>

#include "station/storage/time_text.h"

namespace station::db {
namespace {

using nlohmann::json;

// A missing key, or a value that is no object, gives a shared JSON null, so lookups can be
// chained: member(member(record, "host"), "version") is null when there is no host. The result may
// refer into the object passed in and must not outlive it.
const json &member(const json &object, const char *key) {
    static const json none;
    if (!object.is_object())
        return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

// Invalid UTF-8 (a tool's raw output in a record the station made) is kept as
// U+FFFD rather than refused.
std::string dump(const json &value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// PostgreSQL's text takes neither a NUL byte nor invalid UTF-8; the whole
// record keeps a NUL, escaped.
Value text(const json &value) {
    if (value.is_null())
        return nullptr;
    // The dump and parse round trip swaps invalid bytes in a string for U+FFFD without adding
    // quotes. Other types are stored as their JSON text, so 5 becomes "5".
    std::string s = value.is_string() ? json::parse(dump(value)).get<std::string>() : dump(value);
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
}

// Nothing is converted from text: 3 is bound as an integer and 3.5 as a double, while "3" or true
// becomes NULL.
Value number(const json &value) {
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_float())
        return value.get<double>();
    return nullptr;
}

Value time_of(const json &value) {
    if (!value.is_string())
        return nullptr;
    // Text that canonical_time does not accept becomes NULL in the column; the record's own JSON
    // still holds it.
    auto canonical = canonical_time(value.get<std::string>());
    return canonical ? Value(*canonical) : Value(nullptr);
}

void insert_steps(Database &db, const Value &run_id, const json &steps) {
    if (!steps.is_array())
        return;
    std::int64_t position = 0;
    // The position, not the step's own index: a record repeating an index is
    // still kept.
    for (const json &step : steps) {
        db.execute("INSERT INTO steps (run_id, step_index, name, command, command_text, start_at, "
                   "duration_ms, returned, result, outcome, cause, output) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
                   {run_id, position++, text(member(step, "name")), number(member(step, "command")),
                    text(member(step, "text")), time_of(member(step, "start")),
                    number(member(step, "duration_ms")), number(member(step, "returned")),
                    number(member(step, "result")), text(member(step, "outcome")),
                    text(member(step, "cause")), text(member(step, "output"))});
    }
}

void insert_access_points(Database &db, const Value &run_id, const json &measurements) {
    const json &aps = member(measurements, "access_points");
    if (!aps.is_array())
        return;
    for (const json &ap : aps) {
        // The bssid is half of the conflict key below, so an entry without one gets no row.
        if (!member(ap, "bssid").is_string())
            continue;
        // Merged by BSSID in the record already; a repeat would only be a copy.
        db.execute("INSERT INTO access_points (run_id, bssid, ssid, frequency, band, signal) "
                   "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (run_id, bssid) DO NOTHING",
                   {run_id, text(member(ap, "bssid")), text(member(ap, "ssid")),
                    number(member(ap, "frequency")), text(member(ap, "band")),
                    number(member(ap, "signal"))});
    }
}

void insert_limits(Database &db, const Value &run_id, const json &limits) {
    if (!limits.is_array())
        return;
    std::int64_t index = 0;
    for (const json &limit : limits) {
        // Kept twice: as JSON text, and as a double when it is a number. So 4.5 gives "4.5" and
        // 4.5, while the string "low" keeps its JSON quotes in measured and leaves measured_value
        // NULL.
        const json &measured = member(limit, "measured");
        db.execute("INSERT INTO limits (run_id, limit_index, kind, name, band, ssid, bssid, step, "
                   "measured, measured_value, min_value, max_value, outcome) "
                   "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
                   {run_id, index++, text(member(limit, "kind")), text(member(limit, "name")),
                    text(member(limit, "band")), text(member(limit, "ssid")),
                    text(member(limit, "bssid")), text(member(limit, "step")),
                    measured.is_null() ? Value(nullptr) : Value(dump(measured)),
                    measured.is_number() ? Value(measured.get<double>()) : Value(nullptr),
                    number(member(limit, "min")), number(member(limit, "max")),
                    text(member(limit, "outcome"))});
    }
}

} // namespace

bool insert_record(Database &db, const json &record) {
    const json &run_id = member(record, "run_id");
    const json &outcome = member(record, "outcome");
    // Thrown before the first write, so a refused record leaves no rows.
    if (!run_id.is_string() || run_id.get<std::string>().empty() || !outcome.is_string())
        throw std::invalid_argument("a record needs a run_id and an outcome");
    const Value id = text(run_id);
    const json &board = member(record, "board");
    const Value start = time_of(member(record, "start"));
    const Value hour = is_null(start) ? Value(nullptr) : Value(hour_of(as_text(start)));
    const std::string whole = dump(record);
    const std::int64_t inserted = db.execute(
        "INSERT INTO runs (run_id, station, board_id, board_mac, board_serial, host_version, "
        "plugin_build_id, limits_file, start_at, start_hour, end_at, duration_ms, outcome, cause, "
        "record) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
        "ON CONFLICT (run_id) DO NOTHING",
        {id, text(member(record, "station")), text(member(board, "id")), text(member(board, "mac")),
         text(member(board, "serial")), text(member(member(record, "host"), "version")),
         text(member(member(record, "plugin"), "build_id")), text(member(record, "limits_file")),
         start, hour, time_of(member(record, "end")), number(member(record, "duration_ms")),
         text(outcome), text(member(record, "cause")), whole});
    // Zero means the run_id was there already. Stopping here leaves the child rows of the stored
    // run as they are.
    if (inserted == 0)
        return false;
    insert_steps(db, id, member(record, "steps"));
    insert_access_points(db, id, member(record, "measurements"));
    insert_limits(db, id, member(record, "limits"));
    return true;
}

// Throws json::parse_error when the text is not JSON.
json record_from_text(const std::string &text) {
    return json::parse(text);
}

} // namespace station::db
