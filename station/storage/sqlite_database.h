// The SQLite engine: a file shared by the stations of one PC (WAL, busy time-out).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "station/storage/database.h"

namespace station::db {

// A busy database is waited for up to a deadline, and no longer once
// *abandon is true.
std::unique_ptr<Database> open_sqlite(const std::string &path, const std::atomic<bool> *abandon);
std::unique_ptr<Database> open_sqlite(const std::string &path);

} // namespace station::db
