#include "station/storage/sqlite_database.h"

#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>

#include "station/storage/storage.h"

namespace station::db {
namespace {

// Long enough for the other stations of the PC to finish a record.
constexpr int busy_timeout_ms = 15000;

class SqliteDatabase final : public Database {
  public:
    SqliteDatabase(std::string path, const std::atomic<bool> *abandon)
        : path_(std::move(path)), abandon_(abandon) {
        connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        try {
            use_wal();
        } catch (...) {
            disconnect();
            throw;
        }
    }
    ~SqliteDatabase() override { disconnect(); }
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    void script(const std::string &sql) override {
        ensure();
        exec(sql);
    }

    std::int64_t execute(const std::string &sql, const std::vector<Value> &params) override {
        run(sql, params, nullptr);
        return sqlite3_changes64(db_);
    }

    std::vector<Row> query(const std::string &sql, const std::vector<Value> &params) override {
        std::vector<Row> rows;
        run(sql, params, &rows);
        return rows;
    }

    void begin() override {
        // IMMEDIATE takes the write lock now, where the busy time-out applies,
        // rather than failing at the first write of a read transaction.
        ensure();
        exec("BEGIN IMMEDIATE");
        in_transaction_ = true;
    }

    void commit() override {
        exec("COMMIT");
        in_transaction_ = false;
    }

    void rollback() noexcept override {
        in_transaction_ = false;
        if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // BEGIN IMMEDIATE already keeps every other writer out.
    void lock_schema() override {}

  private:
    // WAL lets readers go on while a station writes; it stays set in the file.
    // Switching a new file needs it alone, and SQLite answers busy at once
    // there rather than wait: two stations starting on one new file take turns.
    void use_wal() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
        for (;;) {
            try {
                const auto rows = query("PRAGMA journal_mode=WAL", {});
                const std::string mode = rows.empty() ? "" : as_text(rows[0].at(0));
                if (mode != "wal")
                    fail("cannot use write-ahead logging (journal mode " + mode + ")");
                return;
            } catch (const StorageError &) {
                if ((sqlite3_extended_errcode(db_) & 0xff) != SQLITE_BUSY ||
                    std::chrono::steady_clock::now() > deadline || abandoned())
                    throw;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void connect(int flags) {
        sqlite3 *db = nullptr;
        const int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
            std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close(db);
            throw StorageError("cannot open SQLite database " + path_ + ": " + text);
        }
        db_ = db;
        busy_since_.reset();
        sqlite3_busy_handler(db_, on_busy, this);
        sqlite3_extended_result_codes(db_, 1);
        try {
            exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL");
        } catch (...) {
            disconnect();
            throw;
        }
    }

    void exec(const std::string &sql) {
        char *message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            fail(text);
        }
    }

    void disconnect() {
        for (auto &[sql, statement] : statements_)
            sqlite3_finalize(statement);
        statements_.clear();
        sqlite3_close(db_);
        db_ = nullptr;
    }

    // A file moved or deleted under an open connection would take records
    // nobody can find: such a file is reopened by its path, or the call fails.
    void ensure() {
        if (in_transaction_)
            return;
        if (db_ != nullptr) {
            int moved = 0;
            if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
                moved == 0)
                return;
            disconnect();
        }
        // Never create it again: a new empty file would hide the records.
        connect(SQLITE_OPEN_READWRITE);
    }

    bool abandoned() const { return abandon_ != nullptr && abandon_->load(); }

    // SQLite's busy time-out, and the station's giving up as well.
    static int on_busy(void *self, int count) {
        auto *db = static_cast<SqliteDatabase *>(self);
        const auto now = std::chrono::steady_clock::now();
        if (count == 0)
            db->busy_since_ = now;
        if (db->abandoned() || !db->busy_since_ ||
            now - *db->busy_since_ > std::chrono::milliseconds(busy_timeout_ms))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 10));
        return 1;
    }

    [[noreturn]] void fail(const std::string &text) const {
        throw StorageError("SQLite database " + path_ + ": " + text);
    }

    sqlite3_stmt *prepare(const std::string &sql) {
        if (auto it = statements_.find(sql); it != statements_.end())
            return it->second;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK)
            fail(sqlite3_errmsg(db_));
        statements_.emplace(sql, statement);
        return statement;
    }

    void bind(sqlite3_stmt *statement, const std::vector<Value> &params) {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const std::string name = "$" + std::to_string(i + 1);
            const int index = sqlite3_bind_parameter_index(statement, name.c_str());
            if (index == 0)
                throw std::logic_error("statement has no parameter " + name);
            const Value &v = params[i];
            int rc = SQLITE_OK;
            if (const auto *n = std::get_if<std::int64_t>(&v))
                rc = sqlite3_bind_int64(statement, index, *n);
            else if (const auto *d = std::get_if<double>(&v))
                rc = sqlite3_bind_double(statement, index, *d);
            else if (const auto *s = std::get_if<std::string>(&v))
                rc = sqlite3_bind_text64(statement, index, s->data(), s->size(), SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            else
                rc = sqlite3_bind_null(statement, index);
            if (rc != SQLITE_OK)
                fail(sqlite3_errmsg(db_));
        }
    }

    static Value column(sqlite3_stmt *statement, int i) {
        switch (sqlite3_column_type(statement, i)) {
        case SQLITE_INTEGER:
            return static_cast<std::int64_t>(sqlite3_column_int64(statement, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(statement, i);
        case SQLITE_NULL:
            return nullptr;
        default: {
            const auto *text = sqlite3_column_text(statement, i);
            const int size = sqlite3_column_bytes(statement, i);
            return std::string(reinterpret_cast<const char *>(text),
                               static_cast<std::size_t>(size));
        }
        }
    }

    void run(const std::string &sql, const std::vector<Value> &params, std::vector<Row> *rows) {
        ensure();
        sqlite3_stmt *statement = prepare(sql);
        bind(statement, params);
        for (;;) {
            const int rc = sqlite3_step(statement);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                std::string text = sqlite3_errmsg(db_);
                sqlite3_reset(statement);
                fail(text);
            }
            if (rows == nullptr)
                continue;
            Row row;
            const int columns = sqlite3_column_count(statement);
            row.reserve(static_cast<std::size_t>(columns));
            for (int i = 0; i < columns; ++i)
                row.push_back(column(statement, i));
            rows->push_back(std::move(row));
        }
        sqlite3_reset(statement);
    }

    std::string path_;
    const std::atomic<bool> *abandon_;
    std::optional<std::chrono::steady_clock::time_point> busy_since_;
    sqlite3 *db_ = nullptr;
    bool in_transaction_ = false;
    std::unordered_map<std::string, sqlite3_stmt *> statements_;
};

} // namespace

std::unique_ptr<Database> open_sqlite(const std::string &path, const std::atomic<bool> *abandon) {
    return std::make_unique<SqliteDatabase>(path, abandon);
}

std::unique_ptr<Database> open_sqlite(const std::string &path) {
    return open_sqlite(path, nullptr);
}

} // namespace station::db
