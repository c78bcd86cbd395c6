#include "station/storage/migrations.h"

#include <iterator>

#include "station/storage/storage.h"

namespace station::db {
namespace {

struct Migration {
    int version;
    const char *description;
    const char *sql; // portable between SQLite and PostgreSQL
    // Then each engine's own, where they differ.
    const char *sqlite_sql = "";
    const char *postgres_sql = "";
};

// Append only: a released version is never edited.
const Migration migrations[] = {
    {1, "runs, steps, access points and limits",
     R"sql(
CREATE TABLE runs (
    run_id TEXT PRIMARY KEY,
    station TEXT,
    board_id TEXT,
    board_mac TEXT,
    board_serial TEXT,
    host_version TEXT,
    plugin_build_id TEXT,
    limits_file TEXT,
    start_at TEXT,
    start_hour TEXT,
    end_at TEXT,
    duration_ms BIGINT,
    outcome TEXT NOT NULL,
    cause TEXT,
    record TEXT NOT NULL
);
CREATE INDEX runs_board ON runs (board_id, start_at);
CREATE INDEX runs_board_mac ON runs (board_mac, start_at);
CREATE INDEX runs_station_hour ON runs (station, start_hour);
CREATE INDEX runs_start ON runs (start_at);
CREATE INDEX runs_outcome_cause ON runs (outcome, cause, start_at);

CREATE TABLE steps (
    run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,
    step_index BIGINT NOT NULL,
    name TEXT,
    command BIGINT,
    command_text TEXT,
    start_at TEXT,
    duration_ms BIGINT,
    returned BIGINT,
    result BIGINT,
    outcome TEXT,
    cause TEXT,
    output TEXT,
    PRIMARY KEY (run_id, step_index)
);
CREATE INDEX steps_cause ON steps (cause);

CREATE TABLE access_points (
    run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,
    bssid TEXT NOT NULL,
    ssid TEXT,
    frequency BIGINT,
    band TEXT,
    signal BIGINT,
    PRIMARY KEY (run_id, bssid)
);
CREATE INDEX access_points_bssid ON access_points (bssid);

CREATE TABLE limits (
    run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,
    limit_index BIGINT NOT NULL,
    kind TEXT,
    name TEXT,
    band TEXT,
    ssid TEXT,
    bssid TEXT,
    step TEXT,
    measured TEXT,
    measured_value DOUBLE PRECISION,
    min_value DOUBLE PRECISION,
    max_value DOUBLE PRECISION,
    outcome TEXT,
    PRIMARY KEY (run_id, limit_index)
);
CREATE INDEX limits_kind ON limits (kind, name);
)sql"},
    // The DUT (its serial, else the board's id, else its MAC), its slot and
    // attempt, for the line's figures; rows from before keep the board's id.
    // A window's questions read its index alone, never the rows behind,
    // whose whole record comes before these columns; the indexes by outcome,
    // by station and hour and by a limit's kind go, since a planner would read
    // every failure, every row or every limit of the table through them
    // rather than the window's.
    {2, "the DUT, its slot and attempt; indexes for a window of time",
     R"sql(
ALTER TABLE runs ADD COLUMN dut TEXT;
ALTER TABLE runs ADD COLUMN slot TEXT;
ALTER TABLE runs ADD COLUMN attempt BIGINT;
UPDATE runs SET dut = COALESCE(board_id, board_mac, run_id), slot = board_id;
CREATE INDEX runs_dut ON runs (dut, start_at);
CREATE INDEX runs_slot ON runs (slot, start_at);
CREATE INDEX runs_window ON runs (start_at, station, dut, outcome, cause, run_id, slot,
    duration_ms, start_hour);
CREATE INDEX runs_station_window ON runs (station, start_at, dut, outcome, cause, run_id, slot,
    duration_ms, start_hour);
DROP INDEX runs_outcome_cause;
DROP INDEX runs_station_hour;
DROP INDEX limits_kind;
)sql"},
    // Indexes no query reads, each a page made durable per record at least:
    // the access points' BSSIDs, the same few in every record, put a
    // record's 20 entries on 20 pages. A window starts with runs_window.
    {3, "no index that no query reads",
     R"sql(
DROP INDEX runs_start;
DROP INDEX steps_cause;
DROP INDEX access_points_bssid;
)sql"},
    // A record's child rows need no check of their run per row: they are only
    // ever written with it, in its transaction, and no run is deleted. On
    // PostgreSQL those checks were most of what the child rows cost the
    // server. SQLite keeps them by (run, position) alone, one tree a table
    // where a rowid table and its key were two.
    {4, "child rows keyed by their run, unchecked", "",
     R"sql(
CREATE TABLE steps_v4 (
    run_id TEXT NOT NULL,
    step_index BIGINT NOT NULL,
    name TEXT,
    command BIGINT,
    command_text TEXT,
    start_at TEXT,
    duration_ms BIGINT,
    returned BIGINT,
    result BIGINT,
    outcome TEXT,
    cause TEXT,
    output TEXT,
    PRIMARY KEY (run_id, step_index)
) WITHOUT ROWID;
INSERT INTO steps_v4 SELECT run_id, step_index, name, command, command_text, start_at,
    duration_ms, returned, result, outcome, cause, output FROM steps;
DROP TABLE steps;
ALTER TABLE steps_v4 RENAME TO steps;

CREATE TABLE access_points_v4 (
    run_id TEXT NOT NULL,
    bssid TEXT NOT NULL,
    ssid TEXT,
    frequency BIGINT,
    band TEXT,
    signal BIGINT,
    PRIMARY KEY (run_id, bssid)
) WITHOUT ROWID;
INSERT INTO access_points_v4 SELECT run_id, bssid, ssid, frequency, band, signal
    FROM access_points;
DROP TABLE access_points;
ALTER TABLE access_points_v4 RENAME TO access_points;

CREATE TABLE limits_v4 (
    run_id TEXT NOT NULL,
    limit_index BIGINT NOT NULL,
    kind TEXT,
    name TEXT,
    band TEXT,
    ssid TEXT,
    bssid TEXT,
    step TEXT,
    measured TEXT,
    measured_value DOUBLE PRECISION,
    min_value DOUBLE PRECISION,
    max_value DOUBLE PRECISION,
    outcome TEXT,
    PRIMARY KEY (run_id, limit_index)
) WITHOUT ROWID;
INSERT INTO limits_v4 SELECT run_id, limit_index, kind, name, band, ssid, bssid, step,
    measured, measured_value, min_value, max_value, outcome FROM limits;
DROP TABLE limits;
ALTER TABLE limits_v4 RENAME TO limits;
)sql",
     R"sql(
ALTER TABLE steps DROP CONSTRAINT steps_run_id_fkey;
ALTER TABLE access_points DROP CONSTRAINT access_points_run_id_fkey;
ALTER TABLE limits DROP CONSTRAINT limits_run_id_fkey;
)sql"},
    // PostgreSQL compressed each record's 13 KB of text with its own method,
    // most of a record's time on the server; LZ4 takes a fraction of it for
    // about the same size. Rows stored before keep theirs, read the same. A
    // server without LZ4 (built without it, or before version 14) keeps its
    // own method: nothing else changes.
    {5, "the whole record compressed with LZ4 where the server has it", "", "",
     R"sql(
DO $$
BEGIN
    EXECUTE 'ALTER TABLE runs ALTER COLUMN record SET COMPRESSION lz4';
EXCEPTION WHEN feature_not_supported OR syntax_error THEN
    NULL;
END
$$;
)sql"},
};

} // namespace

int schema_version() {
    return std::prev(std::end(migrations))->version;
}

void migrate(Database &db) {
    migrate(db, schema_version());
}

void migrate(Database &db, int version) {
    db.begin();
    try {
        db.lock_schema();
        db.script("CREATE TABLE IF NOT EXISTS merrow_migrations ("
                  "version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
                  "applied_at TEXT NOT NULL)");
        const auto rows = db.query("SELECT MAX(version) FROM merrow_migrations", {});
        const std::int64_t current = is_null(rows.at(0).at(0)) ? 0 : as_int(rows[0][0]);
        if (current > schema_version())
            throw SchemaTooNew("the database has schema version " + std::to_string(current) +
                               ", newer than this program's " + std::to_string(schema_version()) +
                               ": use a newer merrow-station with it (nothing was changed)");
        for (const Migration &m : migrations) {
            if (m.version <= current || m.version > version)
                continue;
            for (const char *sql : {m.sql, db.is_sqlite() ? m.sqlite_sql : m.postgres_sql})
                if (*sql != '\0')
                    db.script(sql);
            db.execute("INSERT INTO merrow_migrations (version, description, applied_at) "
                       "VALUES ($1, $2, CAST(CURRENT_TIMESTAMP AS TEXT))",
                       {static_cast<std::int64_t>(m.version), std::string(m.description)});
        }
        db.commit();
    } catch (...) {
        db.rollback();
        throw;
    }
}

void check_schema(Database &db) {
    std::int64_t current = 0;
    try {
        const auto rows = db.query("SELECT MAX(version) FROM merrow_migrations", {});
        current = is_null(rows.at(0).at(0)) ? 0 : as_int(rows[0][0]);
    } catch (const StorageError &e) {
        throw StorageError(std::string("no station records here (") + e.what() + ")");
    }
    if (current == 0)
        throw StorageError("no station records here (no schema version)");
    if (current > schema_version())
        throw SchemaTooNew("the database has schema version " + std::to_string(current) +
                           ", newer than this program's " + std::to_string(schema_version()));
}

} // namespace station::db
