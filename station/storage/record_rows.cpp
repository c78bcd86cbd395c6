#include "station/storage/record_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "record/codec.h"
#include "station/storage/figures.h"
#include "station/storage/time_text.h"

namespace station::db {
namespace {

using nlohmann::json;

using rec::member;

// Invalid UTF-8 (a tool's raw output in a record the station made) is kept as
// U+FFFD rather than refused.
std::string dump(const json &value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF)
// without a NUL: what every engine's text takes as it is.
bool plain_text(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *const end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        if (c >= 0x01 && c < 0x80) {
            ++p;
            continue;
        }
        std::size_t more = 0;
        unsigned low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            low = c == 0xE0 ? 0xA0 : 0x80;
            high = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= more || p[1] < low || p[1] > high)
            return false;
        for (std::size_t i = 2; i <= more; ++i)
            if ((p[i] & 0xC0) != 0x80)
                return false;
        p += more + 1;
    }
    return true;
}

// PostgreSQL's text takes neither a NUL byte nor invalid UTF-8; the whole
// record keeps a NUL, escaped. Only a text that is neither plain pays for
// the round through JSON that mends it as the whole record does.
Value text(const json &value) {
    if (value.is_null())
        return nullptr;
    if (value.is_string()) {
        const auto &s = value.get_ref<const std::string &>();
        if (plain_text(s))
            return s;
    }
    std::string s = value.is_string() ? json::parse(dump(value)).get<std::string>() : dump(value);
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
}

// Indexed columns: PostgreSQL refuses an index entry beyond a page, so these
// keep their first bytes only; the whole record keeps all of it.
Value key(const json &value) {
    Value v = text(value);
    if (auto *s = std::get_if<std::string>(&v))
        *s = key_of(*s);
    return v;
}

Value number(const json &value) {
    if (value.is_number_unsigned())
        return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float())
        return value.get<double>();
    return nullptr;
}

// BIGINT columns: a number no BIGINT holds (a fraction, 1e30, 2^64 - 1)
// would make PostgreSQL refuse the record for good, so the column is NULL
// and the value stays in the whole record.
Value whole_number(const json &value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? Value(static_cast<std::int64_t>(u))
                   : Value(nullptr);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is exact as a double; anything below it converts.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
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

// The run itself stands for a DUT when the record names none.
Value dut_column(const json &record) {
    const auto dut = dut_of(record);
    return key(dut ? json(*dut) : member(record, "run_id"));
}

Value slot_of(const json &record) {
    const json &slot = member(member(record, "dut"), "slot");
    return key(slot.is_string() ? slot : member(member(record, "board"), "id"));
}

// A record's rows of one table, up to 32 a statement: a round trip per chunk
// rather than per row. Only placeholders go into the text, and at most 32
// forms of it, each prepared once.
class Rows {
  public:
    Rows(Database &db, bool queued, const char *head, std::size_t columns, const char *tail = "")
        : db_(db), queued_(queued), head_(head), tail_(tail), columns_(columns) {}
    Rows(const Rows &) = delete;
    Rows &operator=(const Rows &) = delete;
    ~Rows() = default;

    void add(std::initializer_list<Value> row) {
        values_.insert(values_.end(), row);
        if (values_.size() == chunk_rows * columns_)
            flush();
    }

    void flush() {
        if (values_.empty())
            return;
        std::string sql = head_;
        std::size_t at = 0;
        for (std::size_t r = 0; r < values_.size() / columns_; ++r) {
            sql += r == 0 ? "(" : ", (";
            for (std::size_t c = 0; c < columns_; ++c)
                sql += (c == 0 ? "$" : ", $") + std::to_string(++at);
            sql += ")";
        }
        if (queued_)
            db_.queue(sql + tail_, std::move(values_));
        else
            db_.execute(sql + tail_, values_);
        values_.clear();
    }

  private:
    static constexpr std::size_t chunk_rows = 32;
    Database &db_;
    bool queued_;
    std::string head_, tail_;
    std::size_t columns_;
    std::vector<Value> values_;
};

void insert_steps(Database &db, bool queued, const Value &run_id, const json &steps) {
    if (!steps.is_array())
        return;
    Rows rows(db, queued,
              "INSERT INTO steps (run_id, step_index, name, command, command_text, start_at, "
              "duration_ms, returned, result, outcome, cause) VALUES ",
              11);
    std::int64_t position = 0;
    // The position, not the step's own index: a record repeating an index is
    // still kept. The output is the record's alone (runs.record), kept once.
    for (const json &step : steps)
        rows.add({run_id, position++, text(member(step, "name")),
                  whole_number(member(step, "command")), text(member(step, "text")),
                  time_of(member(step, "start")), whole_number(member(step, "duration_ms")),
                  whole_number(member(step, "returned")), whole_number(member(step, "result")),
                  text(member(step, "outcome")), key(member(step, "cause"))});
    rows.flush();
}

void insert_access_points(Database &db, bool queued, const Value &run_id,
                          const json &measurements) {
    const json &aps = member(measurements, "access_points");
    if (!aps.is_array())
        return;
    // Merged by BSSID in the record already; a repeat would only be a copy,
    // left out here rather than by a check of each row in the engine.
    Rows rows(db, queued,
              "INSERT INTO access_points (run_id, bssid, ssid, frequency, band, signal) VALUES ",
              6);
    std::set<std::string> seen;
    for (const json &ap : aps) {
        if (!member(ap, "bssid").is_string())
            continue;
        Value bssid = key(member(ap, "bssid"));
        if (!seen.insert(as_text(bssid)).second)
            continue;
        rows.add({run_id, std::move(bssid), text(member(ap, "ssid")),
                  whole_number(member(ap, "frequency")), text(member(ap, "band")),
                  whole_number(member(ap, "signal"))});
    }
    rows.flush();
}

void insert_limits(Database &db, bool queued, const Value &run_id, const json &limits) {
    if (!limits.is_array())
        return;
    Rows rows(db, queued,
              "INSERT INTO limits (run_id, limit_index, kind, name, band, ssid, bssid, step, "
              "measured, measured_value, min_value, max_value, outcome) VALUES ",
              13);
    std::int64_t index = 0;
    for (const json &limit : limits) {
        const json &measured = member(limit, "measured");
        rows.add({run_id, index++, key(member(limit, "kind")), key(member(limit, "name")),
                  text(member(limit, "band")), text(member(limit, "ssid")),
                  text(member(limit, "bssid")), text(member(limit, "step")),
                  measured.is_null() ? Value(nullptr) : Value(dump(measured)),
                  measured.is_number() ? Value(measured.get<double>()) : Value(nullptr),
                  number(member(limit, "min")), number(member(limit, "max")),
                  text(member(limit, "outcome"))});
    }
    rows.flush();
}

} // namespace

std::string key_of(const std::string &text) {
    if (text.size() <= max_key_bytes)
        return text;
    std::size_t end = max_key_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

namespace {

constexpr const char *insert_run =
    "INSERT INTO runs (run_id, station, board_id, board_mac, board_serial, host_version, "
    "plugin_build_id, limits_file, start_at, start_hour, end_at, duration_ms, outcome, cause, "
    "dut, slot, attempt, record) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
    "$13, $14, $15, $16, $17, $18) ON CONFLICT (run_id) DO NOTHING";

// The text the record was parsed from (a trailing newline aside), when
// every engine's text takes it as it is: dumping 13 KB again was a fifth of
// a record's work. Else the record's own dump.
std::string whole_text(const json &record, const std::string *parsed_from) {
    if (parsed_from != nullptr) {
        std::string s = *parsed_from;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (!s.empty() && plain_text(s))
            return s;
    }
    return dump(record);
}

// The run's row, the whole record last.
std::vector<Value> run_values(const json &record, const std::string *parsed_from) {
    const json &run_id = member(record, "run_id");
    const json &outcome = member(record, "outcome");
    if (!run_id.is_string() || run_id.get<std::string>().empty() ||
        run_id.get<std::string>().size() > max_key_bytes || !outcome.is_string())
        throw std::invalid_argument("a record needs a run_id (at most " +
                                    std::to_string(max_key_bytes) + " bytes) and an outcome");
    const json &board = member(record, "board");
    const Value start = time_of(member(record, "start"));
    const Value hour = is_null(start) ? Value(nullptr) : Value(hour_of(as_text(start)));
    return {text(run_id),
            key(member(record, "station")),
            key(member(board, "id")),
            key(member(board, "mac")),
            text(member(board, "serial")),
            text(member(member(record, "host"), "version")),
            text(member(member(record, "plugin"), "build_id")),
            text(member(record, "limits_file")),
            start,
            hour,
            time_of(member(record, "end")),
            whole_number(member(record, "duration_ms")),
            key(outcome),
            key(member(record, "cause")),
            dut_column(record),
            slot_of(record),
            whole_number(member(member(record, "dut"), "attempt")),
            whole_text(record, parsed_from)};
}

// The same record delivered again is already kept; another one under its
// run id is never merged into it nor put in its place.
void check_stored_as(Database &db, const Value &id, const std::string &whole) {
    const auto stored = db.query("SELECT record FROM runs WHERE run_id = $1", {id});
    if (!stored.empty() && std::holds_alternative<std::string>(stored[0][0]) &&
        json::parse(std::get<std::string>(stored[0][0]), nullptr, false) !=
            json::parse(whole, nullptr, false))
        throw std::invalid_argument("run id " + as_text(id) +
                                    " is stored already with another record: this one is "
                                    "not kept");
}

void insert_children(Database &db, bool queued, const Value &id, const json &record) {
    insert_steps(db, queued, id, member(record, "steps"));
    insert_access_points(db, queued, id, member(record, "measurements"));
    insert_limits(db, queued, id, member(record, "limits"));
}

} // namespace

bool insert_record(Database &db, const json &record) {
    const std::vector<Value> run = run_values(record, nullptr);
    if (db.execute(insert_run, run) == 0) {
        check_stored_as(db, run.front(), as_text(run.back()));
        return false;
    }
    insert_children(db, false, run.front(), record);
    return true;
}

std::size_t queue_run(Database &db, const json &record, const std::string *parsed_from) {
    return db.queue(insert_run, run_values(record, parsed_from));
}

void queue_children(Database &db, const json &record) {
    insert_children(db, true, text(member(record, "run_id")), record);
}

void check_stored_as(Database &db, const json &record, const std::string *parsed_from) {
    const std::vector<Value> run = run_values(record, parsed_from);
    check_stored_as(db, run.front(), as_text(run.back()));
}

// Throws json::parse_error when the text is not JSON.
json record_from_text(const std::string &text) {
    return json::parse(text);
}

} // namespace station::db
