#include <mutex>

#include "station/database_url.h"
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

    std::vector<nlohmann::json> history(const std::string &board_id) override {
        const std::lock_guard lock(mutex_);
        return db::history_records(*db_, board_id);
    }

    nlohmann::json yield(const Filter &filter) override {
        const std::lock_guard lock(mutex_);
        return db::yield_rows(*db_, filter);
    }

    nlohmann::json report_data(const Filter &filter) override {
        const std::lock_guard lock(mutex_);
        return db::report(*db_, filter);
    }

  private:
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
