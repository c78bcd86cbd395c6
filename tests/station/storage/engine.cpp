/*
 * Gives storage tests an empty database in SQLite or PostgreSQL and ways to make it vanish or
 * hang. A Place branches on engine_: SQLite work goes to a file under the test's directory,
 * PostgreSQL work to one server shared by the whole binary. rows(), count() and script() open a
 * new connection per call, so session settings don't carry over. take_away() pairs with
 * bring_back() and freeze() with thaw(); the destructor only thaws.
 */
#include "tests/station/storage/engine.h"

#include "bench/postgres/server.h"

#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace storage_test {
namespace {

namespace fs = std::filesystem;

// The binary's one server: started at the first PostgreSQL test, so a run of
// the SQLite cases alone never waits for it.
class Server : public ::testing::Environment {
  public:
    const std::string &url() {
        // url_ is set last, so it stays empty if start() throws and a later call tries again in a
        // new directory.
        if (url_.empty()) {
            // mkdtemp() fills in the X's in place, so this must be a writable array; it creates
            // the directory with mode 0700, hence the chmod.
            char name[] = "/tmp/merrow-pg-XXXXXX";
            if (::mkdtemp(name) == nullptr)
                throw std::runtime_error("mkdtemp failed");
            // The server runs as another user when the tests run as root.
            ::chmod(name, 0755);
            server_ = std::make_unique<postgres_bench::Server>(MERROW_POSTGRES_SERVER,
                                                               fs::path(name) / "server");
            url_ = server_->start();
        }
        return url_;
    }
    // Both need an earlier url() call, which creates server_. start() drops the returned URL:
    // clients go on using the one cached in url_.
    void stop() const { server_->stop(); }
    void start() const { server_->start(); }
    // The postmaster and its children, read from the data directory and /proc.
    std::vector<int> processes() const {
        std::ifstream pid_file(server_->dir() / "data" / "postmaster.pid");
        int postmaster = 0;
        pid_file >> postmaster;
        if (postmaster <= 0)
            throw std::runtime_error("no postmaster.pid");
        std::vector<int> pids{postmaster};
        for (const auto &entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // A process may exit between the listing and this open; the text is then empty, no ')'
            // is found and the entry is skipped.
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            std::getline(stat, text);
            // The command name may itself hold spaces and parentheses, so fields are counted from
            // the last ')': "12 (a) b) S 7 ..." leaves "S 7 ...", giving parent 7.
            const auto close = text.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            int parent = 0;
            rest >> state >> parent;
            if (parent == postmaster)
                pids.push_back(std::stoi(name));
        }
        return pids;
    }

    void TearDown() override {
        if (!server_)
            return;
        server_->stop();
        std::error_code ec;
        fs::remove_all(server_->dir().parent_path(), ec);
    }

  private:
    std::unique_ptr<postgres_bench::Server> server_;
    std::string url_;
};

// Registered during static initialisation, before the tests run. GoogleTest owns and deletes the
// object, so nothing here may.
Server *const server =
    static_cast<Server *>(::testing::AddGlobalTestEnvironment(new Server)); // NOLINT

using Rows = std::vector<std::vector<std::optional<std::string>>>;

Rows sqlite_rows(const fs::path &file, const std::string &sql,
                 const std::vector<std::string> &params) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open can still leave a handle that needs closing, and the guard doesn't exist
        // yet.
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + file.string());
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> guard(db, sqlite3_close);
    sqlite3_busy_timeout(db, 15000);
    sqlite3_stmt *statement = nullptr;
    // Compiles only the first statement of the text; several at once belong in script().
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    // Declared after the connection's guard so that it is destroyed first: sqlite3_close() refuses
    // while a statement is open.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> done(statement, sqlite3_finalize);
    // SQLite takes $1 as a name and numbers names by first appearance, while PostgreSQL goes by
    // the number. SQL shared by both engines must therefore first use $1, then $2, and so on.
    for (std::size_t i = 0; i < params.size(); ++i)
        sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].c_str(), -1,
                          SQLITE_TRANSIENT);
    Rows rows;
    int rc = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        auto &row = rows.emplace_back();
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            const auto *text = sqlite3_column_text(statement, c);
            row.push_back(text == nullptr
                              ? std::nullopt
                              : std::optional<std::string>(reinterpret_cast<const char *>(text)));
        }
    }
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sqlite3_errmsg(db));
    return rows;
}

Rows postgres_rows(const std::string &url, const std::string &sql,
                   const std::vector<std::string> &params) {
    // libpq returns an object even when connecting fails; it holds the error message and still
    // needs PQfinish.
    std::unique_ptr<PGconn, void (*)(PGconn *)> conn(PQconnectdb(url.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(conn.get()));
    PQsetNoticeProcessor(
        conn.get(), [](void *, const char *) {}, nullptr);
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const std::string &p : params)
        values.push_back(p.c_str());
    // PQexec accepts several statements and returns the last one's result, which script() and "SET
    // ...; EXPLAIN ..." rely on. PQexecParams allows just one.
    std::unique_ptr<PGresult, void (*)(PGresult *)> result(
        params.empty() ? PQexec(conn.get(), sql.c_str())
                       : PQexecParams(conn.get(), sql.c_str(), static_cast<int>(params.size()),
                                      nullptr, values.data(), nullptr, nullptr, 0),
        PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(PQresultErrorMessage(result.get()));
    Rows rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        auto &row = rows.emplace_back();
        // PQgetvalue returns an empty string for NULL, so only PQgetisnull tells the two apart.
        for (int c = 0; c < PQnfields(result.get()); ++c)
            row.push_back(PQgetisnull(result.get(), r, c) != 0
                              ? std::nullopt
                              : std::optional<std::string>(PQgetvalue(result.get(), r, c)));
    }
    return rows;
}

} // namespace

std::string engine_name(const ::testing::TestParamInfo<Engine> &info) {
    return info.param == Engine::sqlite ? "sqlite" : "postgresql";
}

TempDir::TempDir() {
    char name[] = "/tmp/merrow-storage-XXXXXX";
    if (::mkdtemp(name) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Place::Place(Engine engine, const fs::path &dir) : engine_(engine) {
    if (engine == Engine::sqlite) {
        // The file is not created here, and the helpers open it without SQLITE_OPEN_CREATE, so
        // rows() throws until something else creates it.
        sqlite_dir_ = dir / "db";
        fs::create_directories(sqlite_dir_);
        sqlite_file_ = sqlite_dir_ / "line.db";
        url_ = "sqlite:" + sqlite_file_.string();
        return;
    }
    url_ = server->url();
    // The server outlives each test, so tables left by the previous one go here.
    script("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
}

Rows Place::rows(const std::string &sql, const std::vector<std::string> &params) const {
    return engine_ == Engine::sqlite ? sqlite_rows(sqlite_file_, sql, params)
                                     : postgres_rows(url_, sql, params);
}

std::int64_t Place::count(const std::string &sql, const std::vector<std::string> &params) const {
    const Rows r = rows(sql, params);
    // NULL is refused too: count(*) over no rows gives 0, but sum() gives NULL and throws.
    if (r.size() != 1 || r[0].size() != 1 || !r[0][0])
        throw std::runtime_error("not one number: " + sql);
    return std::stoll(*r[0][0]);
}

void Place::script(const std::string &sql) const {
    if (engine_ == Engine::postgresql) {
        postgres_rows(url_, sql, {});
        return;
    }
    sqlite3 *db = nullptr;
    sqlite3_open_v2(sqlite_file_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> guard(db, sqlite3_close);
    char *message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // Copied before sqlite3_free() releases the message.
        const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw std::runtime_error(text);
    }
}

void Place::take_away() const {
    if (engine_ == Engine::postgresql) {
        server->stop();
        return;
    }
    // Moving the whole directory keeps any journal files beside the database.
    fs::rename(sqlite_dir_, fs::path(sqlite_dir_.string() + ".away"));
    std::ofstream(sqlite_dir_) << "not a directory\n";
}

void Place::bring_back() const {
    if (engine_ == Engine::postgresql) {
        server->start();
        return;
    }
    // The plain file must go first, since a directory can't be renamed over it.
    fs::remove(sqlite_dir_);
    fs::rename(fs::path(sqlite_dir_.string() + ".away"), sqlite_dir_);
}

} // namespace storage_test

namespace storage_test {

void Place::freeze() {
    if (engine_ == Engine::postgresql) {
        frozen_ = server->processes();
        for (const int pid : frozen_)
            ::kill(pid, SIGSTOP);
        return;
    }
    // The child reports through ready whether it has the lock, then blocks on hold until the
    // parent closes its end.
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        sqlite3 *db = nullptr;
        char ok = 'n';
        // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first
        // write.
        if (sqlite3_open_v2(sqlite_file_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
                SQLITE_OK &&
            sqlite3_busy_timeout(db, 15000) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK)
            ok = 'y';
        [[maybe_unused]] const ssize_t w = ::write(ready[1], &ok, 1);
        char c;
        [[maybe_unused]] const ssize_t r = ::read(hold[0], &c, 1); // until thaw()
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    // Stays 'n' if the child dies without reporting: the parent has closed its own write end, so
    // the read ends instead of blocking.
    char ok = 'n';
    [[maybe_unused]] const ssize_t r = ::read(ready[0], &ok, 1);
    ::close(ready[0]);
    // Recorded before the check so that thaw() can end and reap the child on failure too.
    locker_ = child;
    locker_pipe_ = hold[1];
    if (ok != 'y') {
        thaw();
        throw std::runtime_error("cannot lock " + sqlite_file_.string());
    }
}

// Closing the pipe ends the child's read, and waitpid() returns once it has exited and its lock is
// gone. A second call does nothing.
void Place::thaw() {
    for (const int pid : frozen_)
        ::kill(pid, SIGCONT);
    frozen_.clear();
    if (locker_ > 0) {
        ::close(locker_pipe_);
        ::waitpid(locker_, nullptr, 0);
        locker_ = locker_pipe_ = -1;
    }
}

Place::~Place() {
    // A server left stopped by a failed test would hang the PostgreSQL tests after it.
    thaw();
}

} // namespace storage_test
