/*
 * Runs the Database interface on a SQLite file through one connection. script and begin check that
 * connection with ensure and then use exec; execute and query share run, which also calls ensure,
 * then takes a cached statement, binds the values and steps through the rows. Errors from opening,
 * preparing, binding or stepping are thrown as StorageError. While a transaction is open the
 * connection is not replaced, so a begin needs its commit or rollback before a moved file is
 * noticed again.
 */
#include "station/storage/sqlite_database.h"

#include <sqlite3.h>

#include <unordered_map>

#include "station/storage/storage.h"

namespace station::db {
namespace {

// Long enough for the other stations of the PC to finish a record.
constexpr int busy_timeout_ms = 15000;

class SqliteDatabase final : public Database {
  public:
    explicit SqliteDatabase(std::string path) : path_(std::move(path)) {
        connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        try {
            // WAL lets readers go on while a station writes; it stays set in the file.
            query("PRAGMA journal_mode=WAL", {});
        } catch (...) {
            // The destructor does not run when a constructor throws, so the connection is closed
            // by hand.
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
        // Rows changed by the last INSERT, UPDATE or DELETE: 0 when ON CONFLICT DO NOTHING skipped
        // the row, which is how insert_record recognises a run already stored. After other
        // statements the count is an old one.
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
        // A COMMIT that throws leaves the flag set, so the caller still has to call rollback.
        in_transaction_ = false;
    }

    void rollback() noexcept override {
        in_transaction_ = false;
        // SQLite ends the transaction itself after some errors, such as a full disk. Autocommit is
        // 0 only while one is still open, so ROLLBACK is not sent for nothing.
        if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // BEGIN IMMEDIATE already keeps every other writer out.
    void lock_schema() override {}

    bool has_table(const std::string &name) override {
        return !query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1", {name})
                    .empty();
    }

  private:
    void connect(int flags) {
        sqlite3 *db = nullptr;
        const int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
            // A failed open still gives a handle, except when memory runs out, and that handle
            // must be closed. The message belongs to it, so it is copied first.
            std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            sqlite3_close(db);
            throw StorageError("cannot open SQLite database " + path_ + ": " + text);
        }
        db_ = db;
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        sqlite3_extended_result_codes(db_, 1);
        try {
            // Both settings belong to the connection, not the file, so each reopening sets them
            // again. FULL syncs the WAL at every commit, which matters because Spool::deliver
            // deletes its copy once store returns.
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
        // sqlite3_close refuses while statements are open, so they are finalized first. A second
        // call does nothing, since the map is empty and db_ is null.
        for (auto &[sql, statement] : statements_)
            sqlite3_finalize(statement);
        statements_.clear();
        sqlite3_close(db_);
        db_ = nullptr;
    }

    // A file moved or deleted under an open connection would take records
    // nobody can find: such a file is reopened by its path, or the call fails.
    void ensure() {
        // Reopening here would lose the rows written since BEGIN.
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

    [[noreturn]] void fail(const std::string &text) const {
        throw StorageError("SQLite database " + path_ + ": " + text);
    }

    // Statements are kept by their SQL text, so a repeated insert is compiled once per connection.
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
        // A statement left midway cannot take new values until it is reset. Clearing makes a
        // parameter without a value NULL rather than the last call's.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const std::string name = "$" + std::to_string(i + 1);
            // SQLite reads $1 as a name, not a position: in "VALUES ($2, $1)" $2 has index 1.
            // Looking the name up keeps params[0] with $1.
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
            // The text call comes first because it may convert the value, which settles the size.
            // The pointer does not outlast the next step, so the bytes are copied.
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
                // Copied before the reset, since later calls may change the connection's message.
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
    sqlite3 *db_ = nullptr;
    bool in_transaction_ = false;
    std::unordered_map<std::string, sqlite3_stmt *> statements_;
};

} // namespace

std::unique_ptr<Database> open_sqlite(const std::string &path) {
    return std::make_unique<SqliteDatabase>(path);
}

} // namespace station::db
