// A record as rows: the run, its steps, access points and limits, and the
// whole record's JSON beside them.
#pragma once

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

// The record as history gives it back.
nlohmann::json record_from_text(const std::string &text);

} // namespace station::db
