// The schema's versions, one list for both engines, applied at open.
#pragma once

#include "station/storage/database.h"

namespace station::db {

// The version this program writes.
int schema_version();

// Brings the database to schema_version() in one transaction. Throws
// SchemaTooNew for a database of a newer version, leaving it untouched.
void migrate(Database &db);
// Up to `version` only: the database an older program left.
void migrate(Database &db, int version);

// For a reader: StorageError for a database without the station's schema,
// SchemaTooNew for a newer one. Writes nothing.
void check_schema(Database &db);

} // namespace station::db
