// The PostgreSQL engine: one server shared by the stations of a line.
#pragma once

#include <memory>
#include <string>

#include "station/storage/database.h"

namespace station::db {

// conninfo: a libpq connection URI or key=value string.
std::unique_ptr<Database> open_postgres(const std::string &conninfo);
// Every transaction of the session read-only.
std::unique_ptr<Database> open_postgres_read_only(const std::string &conninfo);

} // namespace station::db
