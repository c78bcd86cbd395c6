#include "station/storage/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "station/storage/storage.h"

namespace station::db {
namespace {

// Long enough for the other stations of the PC to finish a record.
constexpr int busy_timeout_ms = 15000;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId &o) const { return dev == o.dev && ino == o.ino; }
};

// Records are the line's alone: a new file is 0600 whatever the umask (SQLite
// gives its -wal and -shm the database's mode). An empty file is an empty
// database to SQLite.
void create_private(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return; // another station made it first
        throw StorageError("cannot create SQLite database " + path + ": " + std::strerror(errno));
    }
    const bool ok = ::fchmod(fd, 0600) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok)
        throw StorageError("cannot make SQLite database " + path +
                           " private: " + std::strerror(err));
}

class SqliteDatabase final : public Database {
  public:
    SqliteDatabase(std::string path, bool read_only, const std::atomic<bool> *abandon)
        : path_(std::move(path)), read_only_(read_only), abandon_(abandon) {
        if (read_only_) {
            // A mistyped path must not pass for a day without runs.
            struct stat st {};
            if (::stat(path_.c_str(), &st) != 0)
                throw StorageError("no SQLite database " + path_ + ": " + std::strerror(errno));
            connect(SQLITE_OPEN_READONLY);
            return;
        }
        create_private(path_);
        connect(SQLITE_OPEN_READWRITE);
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

    // No server to wait for: each runs now.
    std::size_t queue(const std::string &sql, std::vector<Value> params) override {
        try {
            changed_.push_back(execute(sql, params));
        } catch (...) {
            changed_.clear();
            throw;
        }
        return changed_.size() - 1;
    }

    std::vector<std::int64_t> sync() override { return std::exchange(changed_, {}); }

    void begin() override {
        // IMMEDIATE takes the write lock now, where the busy time-out applies,
        // rather than failing at the first write of a read transaction.
        ensure();
        exec("BEGIN IMMEDIATE");
        in_transaction_ = true;
    }

    void commit() override {
        // Replaced while the transaction ran: its records must wait, not land
        // in a file no one will look at.
        if (!still_ours()) {
            rollback();
            fail(replaced_text());
        }
        exec("COMMIT");
        in_transaction_ = false;
    }

    void rollback() noexcept override {
        in_transaction_ = false;
        changed_.clear();
        if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0)
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    bool connected() const noexcept override { return db_ != nullptr && still_ours(); }

    // BEGIN IMMEDIATE already keeps every other writer out.
    void lock_schema() override {}

    bool is_sqlite() const noexcept override { return true; }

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
            if (!path_id(opened_) || moved())
                fail("changed while it was opened");
            // A multi-row INSERT inside a transaction keeps a statement
            // journal, to undo itself alone should it fail half-way; in a
            // temporary file, that was a new file per record. Memory will do.
            // A checkpoint every 10 000 pages rather than SQLite's 1 000 (a
            // WAL of about 40 MB): each one makes the database file durable,
            // and the index pages that every record rewrites reach the file
            // once per checkpoint. Records are stored a fifth faster.
            if (!read_only_)
                exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL; PRAGMA temp_store=MEMORY; "
                     "PRAGMA wal_autocheckpoint=" +
                     std::to_string(sqlite_checkpoint_pages));
        } catch (...) {
            disconnect();
            throw;
        }
    }

    bool path_id(FileId &id) const {
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0)
            return false;
        id = {st.st_dev, st.st_ino};
        return true;
    }

    // SQLite's own check compares the path's inode with the open file's.
    bool moved() const {
        int moved = 0;
        return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
               moved != 0;
    }

    // The path still names the file opened: the same device and inode.
    bool still_ours() const {
        FileId now;
        return path_id(now) && now == opened_ && !moved();
    }

    std::string replaced_text() const {
        return "is no longer the file this station opened (moved, removed or replaced); "
               "records wait until it is back";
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
        for (auto &[sql, prepared] : statements_)
            sqlite3_finalize(prepared.statement);
        statements_.clear();
        // SQLite keeps the -wal of a moved file at the old path, where it would
        // replay onto whatever file is there now: its frames go home first.
        if (db_ != nullptr && !read_only_ && !still_ours())
            sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

    // A path that no longer names the file opened (another moved onto it, or
    // it is gone) is a database away. It is never opened again by its path:
    // the -wal beside it is the opened file's and would replay onto the other.
    void ensure() {
        if (in_transaction_ || read_only_)
            return;
        if (!still_ours())
            fail(replaced_text());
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

    // A statement and the index of each of its $N: SQLite looks a name up
    // by a scan of them all, too slow for a few hundred a statement.
    struct Prepared {
        sqlite3_stmt *statement = nullptr;
        std::vector<int> index;
    };

    Prepared &prepare(const std::string &sql) {
        if (auto it = statements_.find(sql); it != statements_.end())
            return it->second;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) != SQLITE_OK)
            fail(sqlite3_errmsg(db_));
        Prepared prepared{statement, {}};
        for (int i = 1;; ++i) {
            const std::string name = "$" + std::to_string(i);
            const int index = sqlite3_bind_parameter_index(statement, name.c_str());
            if (index == 0)
                break;
            prepared.index.push_back(index);
        }
        return statements_.emplace(sql, std::move(prepared)).first->second;
    }

    void bind(const Prepared &prepared, const std::vector<Value> &params) {
        sqlite3_stmt *statement = prepared.statement;
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i >= prepared.index.size())
                throw std::logic_error("statement has no parameter $" + std::to_string(i + 1));
            const int index = prepared.index[i];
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
        const Prepared &prepared = prepare(sql);
        sqlite3_stmt *statement = prepared.statement;
        bind(prepared, params);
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
    bool read_only_;
    FileId opened_;
    const std::atomic<bool> *abandon_;
    std::optional<std::chrono::steady_clock::time_point> busy_since_;
    sqlite3 *db_ = nullptr;
    bool in_transaction_ = false;
    std::unordered_map<std::string, Prepared> statements_;
    std::vector<std::int64_t> changed_; // of the statements queued
};

} // namespace

std::unique_ptr<Database> open_sqlite(const std::string &path, const std::atomic<bool> *abandon) {
    return std::make_unique<SqliteDatabase>(path, false, abandon);
}

std::unique_ptr<Database> open_sqlite(const std::string &path) {
    return open_sqlite(path, nullptr);
}

std::unique_ptr<Database> open_sqlite_read_only(const std::string &path) {
    return std::make_unique<SqliteDatabase>(path, true, nullptr);
}

} // namespace station::db
