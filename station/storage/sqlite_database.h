// The SQLite engine: a file shared by the stations of one PC (WAL, busy time-out).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "station/storage/database.h"

namespace station::db {

// The pages the WAL takes before a commit writes them back into the file.
constexpr int sqlite_checkpoint_pages = 10000;

// Creates the file (0600) if need be. A busy database is waited for up to a
// deadline, and no longer once *abandon is true.
std::unique_ptr<Database> open_sqlite(const std::string &path, const std::atomic<bool> *abandon);
std::unique_ptr<Database> open_sqlite(const std::string &path);
// Never creates or writes: a missing file is StorageError.
std::unique_ptr<Database> open_sqlite_read_only(const std::string &path);

} // namespace station::db
