// The PostgreSQL engine: one server shared by the stations of a line.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "station/storage/database.h"

namespace station::db {

// conninfo: a libpq connection URI or key=value string. Every call has a
// deadline (connect, each statement); a wait also ends, as a StorageError,
// once *abandon is true.
std::unique_ptr<Database> open_postgres(const std::string &conninfo,
                                        const std::atomic<bool> *abandon);
std::unique_ptr<Database> open_postgres(const std::string &conninfo);
// Every transaction of the session read-only.
std::unique_ptr<Database> open_postgres_read_only(const std::string &conninfo);

} // namespace station::db
