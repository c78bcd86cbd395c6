// The SQLite engine: a file shared by the stations of one PC (WAL, busy time-out).
#pragma once

#include <memory>
#include <string>

#include "station/storage/database.h"

namespace station::db {

std::unique_ptr<Database> open_sqlite(const std::string &path);

} // namespace station::db
