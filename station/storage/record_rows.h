// A record as rows: the run, its steps, access points and limits, and the
// whole record's JSON beside them.
#pragma once

#include <nlohmann/json.hpp>

#include "station/storage/database.h"

namespace station::db {

// Inside the caller's transaction. False when the run_id was stored before:
// then nothing is written.
bool insert_record(Database &db, const nlohmann::json &record);

// The record as history gives it back.
nlohmann::json record_from_text(const std::string &text);

} // namespace station::db
