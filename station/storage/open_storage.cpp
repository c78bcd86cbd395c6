#include <mutex>

#include "station/storage/migrations.h"
#include "station/storage/postgres_database.h"
#include "station/storage/queries.h"
#include "station/storage/record_rows.h"
#include "station/storage/sqlite_database.h"
#include "station/storage/storage.h"

namespace station {
namespace {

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
        const std::lock_guard lock(mutex_);
        db_->begin();
        try {
            db::insert_record(*db_, record);
            db_->commit();
        } catch (...) {
            db_->rollback();
            throw;
        }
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
    std::mutex mutex_;
    std::unique_ptr<db::Database> db_;
};

bool starts_with(const std::string &text, const char *prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::unique_ptr<Storage> open(const std::string &url, bool read_only,
                              const std::atomic<bool> *abandon) {
    if (starts_with(url, "postgresql://") || starts_with(url, "postgres://"))
        return std::make_unique<SqlStorage>(read_only ? db::open_postgres_read_only(url)
                                                      : db::open_postgres(url, abandon),
                                            read_only);
    const std::string path = starts_with(url, "sqlite:") ? url.substr(7) : url;
    if (path.empty())
        throw StorageError("no SQLite file in database URL " + url);
    return std::make_unique<SqlStorage>(
        read_only ? db::open_sqlite_read_only(path) : db::open_sqlite(path, abandon), read_only);
}

} // namespace

std::unique_ptr<Storage> open_storage(const std::string &url, const std::atomic<bool> *abandon) {
    return open(url, false, abandon);
}

std::unique_ptr<Storage> open_storage_read_only(const std::string &url) {
    return open(url, true, nullptr);
}

} // namespace station
