#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "station/database_url.h"
#include "station/storage/migrations.h"
#include "station/storage/postgres_database.h"
#include "station/storage/queries.h"
#include "station/storage/record_rows.h"
#include "station/storage/sqlite_database.h"
#include "station/storage/storage.h"

namespace station {
namespace {

// The engine failed on a record's statements rather than at the
// transaction's start or end.
struct FailedOnRecord : StorageError {
    using StorageError::StorageError;
};

const std::string *text_of(const std::vector<std::string> &texts, std::size_t i) {
    return texts.empty() ? nullptr : &texts[i];
}

// One engine behind the interface. Calls are serialised: the runner may store
// from several boards' threads at once.
class SqlStorage final : public Storage {
  public:
    SqlStorage(std::unique_ptr<db::Database> db, bool read_only) : db_(std::move(db)) {
        if (read_only)
            db::check_schema(*db_);
        else
            db::migrate(*db_);
    }

    void store(const nlohmann::json &record) override {
        const Batch batch = store_all({record}, {});
        if (batch.fates[0] == Batch::Fate::refused)
            throw std::invalid_argument(batch.why[0]);
        if (!batch.error.empty())
            throw StorageError(batch.error);
    }

    Batch store_all(const std::vector<nlohmann::json> &records,
                    const std::vector<std::string> &texts) override {
        const std::lock_guard lock(mutex_);
        if (!texts.empty() && texts.size() != records.size())
            throw std::invalid_argument("a text for each record, or none");
        Batch batch;
        batch.fates.assign(records.size(), Batch::Fate::waiting);
        batch.why.resize(records.size());
        std::vector<std::size_t> left(records.size());
        for (std::size_t i = 0; i < left.size(); ++i)
            left[i] = i;
        try {
            // A refused record leaves the batch, and the rest is tried again
            // without it: it wrote nothing, but its mates' rows went with the
            // rollback.
            while (!left.empty()) {
                const auto refused = together(records, texts, left, batch);
                if (!refused) {
                    for (const std::size_t i : left)
                        batch.fates[i] = Batch::Fate::stored;
                    return batch;
                }
                left.erase(left.begin() + static_cast<std::ptrdiff_t>(*refused));
            }
        } catch (const FailedOnRecord &e) {
            batch.error = e.what();
            if (left.size() > 1 && db_->connected())
                one_by_one(records, texts, left, batch);
        } catch (const StorageError &e) {
            batch.error = e.what();
        }
        return batch;
    }

    HistoryPage history(const std::string &key, std::size_t limit,
                        const std::optional<std::string> &older) override {
        const std::lock_guard lock(mutex_);
        return db::history_page(*db_, key, limit, older);
    }

    nlohmann::json figures(const Filter &filter, bool hourly) override {
        const std::lock_guard lock(mutex_);
        return db::window_figures(*db_, filter, hourly);
    }

    nlohmann::json causes(const Filter &filter) override {
        const std::lock_guard lock(mutex_);
        return db::window_causes(*db_, filter);
    }

    nlohmann::json signals(const Filter &filter) override {
        const std::lock_guard lock(mutex_);
        return db::window_signals(*db_, filter);
    }

    nlohmann::json durations(const Filter &filter) override {
        const std::lock_guard lock(mutex_);
        return db::window_durations(*db_, filter);
    }

    void each_dut(const Filter &filter,
                  const std::function<void(const nlohmann::json &)> &visit) override {
        const std::lock_guard lock(mutex_);
        db::window_duts(*db_, filter, visit);
    }

    void each_attempt(const Filter &filter, const std::vector<std::string> &duts,
                      const std::function<void(const nlohmann::json &)> &visit) override {
        const std::lock_guard lock(mutex_);
        db::window_attempts(*db_, filter, duts, visit);
    }

  private:
    // The records of `left` in one transaction. Returns the position in
    // `left` of a refused record (its fate and why set, nothing committed);
    // none when all were committed. A StorageError rolls back all of them.
    std::optional<std::size_t> together(const std::vector<nlohmann::json> &records,
                                        const std::vector<std::string> &texts,
                                        const std::vector<std::size_t> &left, Batch &batch) {
        const auto refuse = [&](std::size_t at, const std::exception &e) {
            db_->rollback();
            batch.fates[left[at]] = Batch::Fate::refused;
            batch.why[left[at]] = e.what();
            return at;
        };
        db_->begin();
        std::vector<std::size_t> runs(left.size());
        std::vector<std::int64_t> changed;
        try {
            for (std::size_t at = 0; at < left.size(); ++at) {
                try {
                    runs[at] = db::queue_run(*db_, records[left[at]], text_of(texts, left[at]));
                } catch (const StorageError &) {
                    throw;
                } catch (const std::exception &e) {
                    return refuse(at, e);
                }
            }
            changed = db_->sync();
            // The child rows of the runs new to the database only: a second
            // round trip, where a check of every row's key cost PostgreSQL more.
            for (std::size_t at = 0; at < left.size(); ++at)
                if (changed.at(runs[at]) != 0)
                    db::queue_children(*db_, records[left[at]]);
            db_->sync();
        } catch (const StorageError &e) {
            db_->rollback();
            throw FailedOnRecord(e.what());
        }
        try {
            // A run id stored before: the same record again is kept once;
            // another record refused, its rows rolled back with its mates'.
            for (std::size_t at = 0; at < left.size(); ++at) {
                if (changed.at(runs[at]) != 0)
                    continue;
                try {
                    db::check_stored_as(*db_, records[left[at]], text_of(texts, left[at]));
                } catch (const std::invalid_argument &e) {
                    return refuse(at, e);
                }
            }
            db_->commit();
        } catch (...) {
            db_->rollback();
            throw;
        }
        return std::nullopt;
    }

    // Each record in a transaction of its own, on from the first, while the
    // engine answers: one it refuses waits, the others are kept.
    void one_by_one(const std::vector<nlohmann::json> &records,
                    const std::vector<std::string> &texts, const std::vector<std::size_t> &left,
                    Batch &batch) {
        batch.error.clear();
        for (const std::size_t i : left) {
            try {
                if (!together(records, texts, {i}, batch))
                    batch.fates[i] = Batch::Fate::stored;
            } catch (const FailedOnRecord &e) {
                batch.error = e.what();
                if (!db_->connected())
                    return;
            } catch (const StorageError &e) {
                batch.error = e.what();
                return;
            }
        }
    }

    std::mutex mutex_;
    std::unique_ptr<db::Database> db_;
};

std::unique_ptr<Storage> open(const std::string &url, bool read_only,
                              const std::atomic<bool> *abandon) {
    const DatabaseUrl parsed = parse_database_url(url);
    if (parsed.server)
        return std::make_unique<SqlStorage>(read_only ? db::open_postgres_read_only(parsed.place)
                                                      : db::open_postgres(parsed.place, abandon),
                                            read_only);
    if (parsed.place.empty())
        throw StorageError("no SQLite file in database URL " + url);
    return std::make_unique<SqlStorage>(read_only ? db::open_sqlite_read_only(parsed.place)
                                                  : db::open_sqlite(parsed.place, abandon),
                                        read_only);
}

} // namespace

std::unique_ptr<Storage> open_storage(const std::string &url, const std::atomic<bool> *abandon) {
    return open(url, false, abandon);
}

std::unique_ptr<Storage> open_storage_read_only(const std::string &url) {
    return open(url, true, nullptr);
}

} // namespace station
