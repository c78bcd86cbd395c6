// The station's record store: one interface, an engine behind it chosen by the
// database URL (sqlite:PATH or a plain path; postgresql://... or postgres://...).
//
// Records are the host's JSON records ("merrow-record/1"); a store keeps each
// one whole, keyed by its run_id, alone or with others in one transaction. Every call may block on
// the database, each wait to a deadline (SQLite's busy time-out of 15 s;
// PostgreSQL's connect of 5 s, 10 s a statement). A database
// that cannot be reached or refuses raises StorageError; the caller keeps the
// record in a Spool until it is back.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace station {

// A window of time, UTC: since (2026-12-24T08:00:00Z, or a date's midnight)
// inclusive, until exclusive; and one station.
struct Filter {
    std::optional<std::string> since;
    std::optional<std::string> station;
    std::optional<std::string> until;
};

// A page of history, newest first; `older` continues it when there is more.
struct HistoryPage {
    std::vector<nlohmann::json> records;
    std::optional<std::string> older;
};

struct StorageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The database was written by a newer program: refused, never migrated down.
struct SchemaTooNew : StorageError {
    using StorageError::StorageError;
};

// What became of each record of a batch, in the batch's order.
struct Batch {
    enum class Fate { waiting, stored, refused };
    std::vector<Fate> fates;
    std::vector<std::string> why; // of each refused record
    // The StorageError that left records waiting; empty when none waits.
    std::string error;
};

class Storage {
  public:
    virtual ~Storage() = default;
    // One transaction per record; a run_id already stored is success without a
    // second copy. A record without a run_id or an outcome is
    // std::invalid_argument (no database would ever take it).
    virtual void store(const nlohmann::json &record) = 0;
    // The records in one transaction, each as store() would keep it; a
    // stored fate is committed. A record store() would refuse as invalid
    // is refused, and the rest committed without it. When the engine fails
    // on a record while it still answers, the records are tried one
    // transaction each, so that one it keeps refusing waits alone.
    // `texts`, when given, are the records' JSON texts they were parsed from
    // (the spool's files): kept as the whole records rather than made again.
    virtual Batch store_all(const std::vector<nlohmann::json> &records,
                            const std::vector<std::string> &texts) = 0;
    Batch store_all(const std::vector<nlohmann::json> &records) { return store_all(records, {}); }
    // The attempts of a DUT (its serial) or of a slot (a board's id or MAC),
    // newest first, at most `limit`; `older` is a page's continuation.
    virtual HistoryPage history(const std::string &key, std::size_t limit,
                                const std::optional<std::string> &older) = 0;
    // The window's questions (see queries.h for the shapes). A since or until
    // that is no time is std::invalid_argument.
    virtual nlohmann::json figures(const Filter &filter, bool hourly) = 0;
    virtual nlohmann::json causes(const Filter &filter) = 0;
    virtual nlohmann::json signals(const Filter &filter) = 0;
    virtual nlohmann::json durations(const Filter &filter) = 0;
    // Each DUT of the window, one compact line each, a page at a time.
    virtual void each_dut(const Filter &filter,
                          const std::function<void(const nlohmann::json &)> &visit) = 0;
    // The records of the window's attempts of these DUTs, oldest first.
    virtual void each_attempt(const Filter &filter, const std::vector<std::string> &duts,
                              const std::function<void(const nlohmann::json &)> &visit) = 0;
};

// Opens (creating a SQLite file if need be) and migrates to this program's
// schema. Throws StorageError when the database cannot be reached, SchemaTooNew
// when its schema is newer than this program's. Once *abandon is true, every
// wait of this storage on its database ends as a StorageError.
std::unique_ptr<Storage> open_storage(const std::string &url,
                                      const std::atomic<bool> *abandon = nullptr);

// For reading alone: never creates, migrates or writes (a SQLite file opened
// read-only, PostgreSQL in read-only transactions). A SQLite file that does
// not exist, or a database without the station's schema, is StorageError.
std::unique_ptr<Storage> open_storage_read_only(const std::string &url);

} // namespace station
