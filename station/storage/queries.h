// The questions a line asks of its records, the same SQL on both engines.
// Rows are put in order here rather than by the engines, whose orders of
// NULL differ.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "station/storage/database.h"
#include "station/storage/storage.h"

namespace station::db {

std::vector<nlohmann::json> history_records(Database &db, const std::string &board_id);
nlohmann::json yield_rows(Database &db, const Filter &filter);
nlohmann::json report(Database &db, const Filter &filter);

} // namespace station::db
