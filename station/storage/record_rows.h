// A record as rows: the run, its steps, access points and limits, and the
// whole record's JSON beside them.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "station/storage/database.h"

namespace station::db {

// The longest run_id, and the most of any indexed text (station, board,
// cause, ...) kept in its column.
constexpr std::size_t max_key_bytes = 256;
// Text as its indexed column keeps it: cut at a character's start.
std::string key_of(const std::string &text);

// Inside the caller's transaction. False when the same record was stored
// before: then nothing is written. Throws std::invalid_argument, writing
// nothing, when its run_id is stored with another record.
bool insert_record(Database &db, const nlohmann::json &record);

// The run's row queued (Database::queue) inside the caller's transaction; a
// run stored before is left as it is. Returns the place of its count among
// the next sync()'s: 0 there is a run id stored before, for
// check_stored_as() to judge. std::invalid_argument, queueing nothing, for a
// record insert_record() refuses as it is. `parsed_from`, when given, is the
// JSON text the record was parsed from, kept as its whole record.
std::size_t queue_run(Database &db, const nlohmann::json &record,
                      const std::string *parsed_from = nullptr);
// The child rows of a run whose row this transaction has inserted, queued:
// none of them can be there already, so no row is checked for it.
void queue_children(Database &db, const nlohmann::json &record);
// std::invalid_argument when the record's run id is stored with another
// record.
void check_stored_as(Database &db, const nlohmann::json &record,
                     const std::string *parsed_from = nullptr);

// The record as history gives it back.
nlohmann::json record_from_text(const std::string &text);

} // namespace station::db
