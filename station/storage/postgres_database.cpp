#include "station/storage/postgres_database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "station/storage/storage.h"

namespace station::db {
namespace {

// Type ids of pg_type, fixed since PostgreSQL's first catalog.
constexpr Oid bool_oid = 16;
constexpr Oid int8_oid = 20;
constexpr Oid int2_oid = 21;
constexpr Oid int4_oid = 23;
constexpr Oid text_oid = 25;
constexpr Oid float4_oid = 700;
constexpr Oid float8_oid = 701;
constexpr Oid numeric_oid = 1700;

// Any number, the same for every station: two programs migrating one database
// at once take turns on it.
constexpr long long schema_lock_key = 0x6d657272;

// A server that is frozen or never answers holds nothing longer than this:
// the connection is dropped and the record waits in the spool. TCP
// keep-alives find a dead peer while a statement waits on it.
constexpr int connect_timeout_s = 5;
constexpr auto statement_deadline = std::chrono::seconds(10);
// How often a wait looks whether its station has given up on it.
constexpr int poll_slice_ms = 100;

using Clock = std::chrono::steady_clock;

// Lets Result free the PGresult on every path, including when check() throws.
struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

void ignore_notice(void * /*arg*/, const char * /*message*/) {}

class PostgresDatabase final : public Database {
  public:
    PostgresDatabase(std::string conninfo, const std::atomic<bool> *abandon)
        : conninfo_(std::move(conninfo)), abandon_(abandon) {
        connect();
    }
    ~PostgresDatabase() override { drop(); }
    PostgresDatabase(const PostgresDatabase &) = delete;
    PostgresDatabase &operator=(const PostgresDatabase &) = delete;

    void script(const std::string &sql) override {
        ensure();
        if (std::exchange(begin_pending_, false))
            check(exchange(PQsendQuery(conn_, "BEGIN")));
        check(exchange(PQsendQuery(conn_, sql.c_str())));
    }

    std::int64_t execute(const std::string &sql, const std::vector<Value> &params) override {
        Result r = run(sql, params);
        // Empty for a statement that reports no row count, such as CREATE TABLE.
        const char *tuples = PQcmdTuples(r.get());
        return *tuples == '\0' ? 0 : std::strtoll(tuples, nullptr, 10);
    }

    std::vector<Row> query(const std::string &sql, const std::vector<Value> &params) override {
        Result r = run(sql, params);
        std::vector<Row> rows;
        const int count = PQntuples(r.get());
        const int columns = PQnfields(r.get());
        rows.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            Row row;
            row.reserve(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c)
                row.push_back(column(r.get(), i, c));
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::size_t queue(const std::string &sql, std::vector<Value> params) override {
        queued_.push_back({sql, std::move(params)});
        return queued_.size() - 1;
    }

    // Every statement queued and a BEGIN not yet sent go in one pipeline: a
    // round trip for all of them, within one statement's deadline.
    std::vector<std::int64_t> sync() override {
        std::vector<Queued> queued = std::exchange(queued_, {});
        ensure();
        std::vector<Bound> bound(queued.size());
        std::vector<std::string> names(queued.size());
        for (std::size_t i = 0; i < queued.size(); ++i) {
            bound[i] = bind(queued[i].params);
            names[i] = prepared(queued[i].sql, bound[i].types);
        }
        if (PQenterPipelineMode(conn_) == 0)
            lost("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
        const bool begin = std::exchange(begin_pending_, false);
        if (begin &&
            PQsendQueryParams(conn_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 0)
            lost("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
        for (std::size_t i = 0; i < queued.size(); ++i) {
            const std::vector<const char *> values = bound[i].values();
            if (PQsendQueryPrepared(conn_, names[i].c_str(), static_cast<int>(values.size()),
                                    values.data(), nullptr, nullptr, 0) == 0)
                lost("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
        }
        if (PQpipelineSync(conn_) == 0)
            lost("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
        const auto deadline = Clock::now() + statement_deadline;
        send(deadline);
        std::string error;
        std::vector<std::int64_t> changed;
        changed.reserve(queued.size());
        for (std::size_t i = 0; i < queued.size() + (begin ? 1 : 0); ++i) {
            Result first;
            while (Result r = next_result(deadline)) {
                if (!first)
                    first = std::move(r);
            }
            const ExecStatusType status = first ? PQresultStatus(first.get()) : PGRES_FATAL_ERROR;
            if (status == PGRES_FATAL_ERROR && error.empty())
                error = first ? PQresultErrorMessage(first.get()) : "no result";
            if (begin && i == 0)
                continue;
            const char *tuples = first ? PQcmdTuples(first.get()) : "";
            changed.push_back(*tuples == '\0' ? 0 : std::strtoll(tuples, nullptr, 10));
        }
        const Result end = next_result(deadline);
        if (!end || PQresultStatus(end.get()) != PGRES_PIPELINE_SYNC)
            lost("PostgreSQL: the pipeline's end was not answered as it should be");
        if (PQexitPipelineMode(conn_) == 0 &&
            (next_result(deadline) != nullptr || PQexitPipelineMode(conn_) == 0))
            lost("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
        if (!error.empty())
            throw StorageError("PostgreSQL: " + trimmed(error));
        return changed;
    }

    // BEGIN goes with the transaction's first statements.
    void begin() override {
        ensure();
        in_transaction_ = true;
        begin_pending_ = true;
    }

    void commit() override {
        if (!queued_.empty())
            sync();
        in_transaction_ = false;
        if (std::exchange(begin_pending_, false))
            return; // nothing was sent
        check(exchange(PQsendQuery(conn_, "COMMIT")));
    }

    void rollback() noexcept override {
        in_transaction_ = false;
        queued_.clear();
        if (std::exchange(begin_pending_, false))
            return;
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK)
            return;
        try {
            exchange(PQsendQuery(conn_, "ROLLBACK"));
        } catch (const StorageError &) {
            // The connection is dropped: the server ends the transaction.
        }
    }

    bool connected() const noexcept override {
        return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
    }

    bool is_sqlite() const noexcept override { return false; }

    void lock_schema() override {
        // This kind of advisory lock is released by the server at commit or rollback, so there is
        // no unlock call.
        query("SELECT pg_advisory_xact_lock($1)", {static_cast<std::int64_t>(schema_lock_key)});
    }

  private:
    // Non-blocking from the first byte, so that no wait outlives its deadline
    // or the station's giving up. Options in the URL, given after these, win.
    void connect() {
        const std::string timeout = std::to_string(connect_timeout_s);
        const char *const keywords[] = {
            "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
            "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
        const char *const values[] = {timeout.c_str(),   "1",    "5", "2", "3", "10000",
                                      conninfo_.c_str(), nullptr};
        conn_ = PQconnectStartParams(keywords, values, 1);
        if (conn_ == nullptr)
            throw StorageError("cannot reach PostgreSQL: out of memory");
        if (PQstatus(conn_) == CONNECTION_BAD)
            fail_connect();
        const auto deadline = Clock::now() + std::chrono::seconds(connect_timeout());
        // libpq's protocol: as if the first poll had asked to write.
        PostgresPollingStatusType status = PGRES_POLLING_WRITING;
        while (status != PGRES_POLLING_OK) {
            if (status == PGRES_POLLING_FAILED)
                fail_connect();
            if (!wait(status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline)) {
                drop();
                throw StorageError("cannot reach PostgreSQL: " + wait_error_);
            }
            status = PQconnectPoll(conn_);
        }
        if (PQsetnonblocking(conn_, 1) != 0)
            fail_connect();
        // "relation already exists, skipping" and the like are not for the line.
        PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
    }

    int connect_timeout() const {
        int seconds = connect_timeout_s;
        PQconninfoOption *options = PQconninfo(conn_);
        for (const PQconninfoOption *o = options; o != nullptr && o->keyword != nullptr; ++o)
            if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr)
                seconds = std::atoi(o->val);
        PQconninfoFree(options);
        // libpq's own rule: under 2 s is 2 s, 0 is no limit, which we do not allow.
        return seconds <= 0 ? connect_timeout_s : std::max(seconds, 2);
    }

    [[noreturn]] void fail_connect() {
        std::string text = PQerrorMessage(conn_);
        drop();
        throw StorageError("cannot reach PostgreSQL: " + trimmed(text));
    }

    void drop() noexcept {
        if (conn_ != nullptr)
            PQfinish(conn_);
        conn_ = nullptr;
        // Prepared statements live and die with their connection.
        prepared_.clear();
    }

    // Waits for the socket; false at the deadline or when the station gives up.
    bool wait(short events, Clock::time_point deadline) {
        for (;;) {
            if (abandon_ != nullptr && abandon_->load()) {
                wait_error_ = "given up on by the station";
                return false;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                wait_error_ = "no answer within its deadline";
                return false;
            }
            pollfd p{PQsocket(conn_), events, 0};
            const int n =
                ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), poll_slice_ms)));
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR) {
                wait_error_ = "poll failed";
                return false;
            }
        }
    }

    // Sends what PQsend* queued and collects its result, within the
    // statement's deadline; a connection that misses it is closed, since a
    // frozen server answers no cancel request either.
    Result exchange(int sent) {
        if (sent == 0)
            lost("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
        const auto deadline = Clock::now() + statement_deadline;
        send(deadline);
        Result last;
        for (;;) {
            Result r = next_result(deadline);
            if (!r)
                return last;
            // The first error is the one to tell; later results only follow it.
            if (!last || PQresultStatus(last.get()) == PGRES_COMMAND_OK ||
                PQresultStatus(last.get()) == PGRES_TUPLES_OK)
                last = std::move(r);
        }
    }

    // Sends what PQsend* queued, reading what comes back meanwhile so that
    // neither side waits on the other.
    void send(Clock::time_point deadline) {
        for (;;) {
            const int flushed = PQflush(conn_);
            if (flushed < 0)
                lost("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
            if (flushed == 0)
                return;
            if (!wait(POLLOUT | POLLIN, deadline))
                lost("PostgreSQL: " + wait_error_);
            if (PQconsumeInput(conn_) == 0)
                lost("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
        }
    }

    Result next_result(Clock::time_point deadline) {
        while (PQisBusy(conn_) != 0) {
            if (!wait(POLLIN, deadline))
                lost("PostgreSQL: " + wait_error_);
            if (PQconsumeInput(conn_) == 0)
                lost("PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
        }
        return Result(PQgetResult(conn_));
    }

    [[noreturn]] void lost(const std::string &why) {
        drop();
        throw StorageError(why);
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    // A server that went away and came back: the next call outside a
    // transaction connects again.
    void ensure() {
        if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK)
            return;
        if (in_transaction_)
            throw StorageError("PostgreSQL: the connection was lost in a transaction");
        drop();
        connect();
    }

    Result check(Result r) const {
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return r;
        std::string text = r ? PQresultErrorMessage(r.get()) : "no result";
        throw StorageError("PostgreSQL: " + trimmed(text));
    }

    // Parameters as libpq takes them: text, with the type of each.
    struct Bound {
        std::vector<std::optional<std::string>> texts;
        std::vector<Oid> types;
        std::vector<const char *> values() const {
            std::vector<const char *> v(texts.size(), nullptr);
            for (std::size_t i = 0; i < texts.size(); ++i)
                if (texts[i])
                    v[i] = texts[i]->c_str();
            return v;
        }
    };

    static Bound bind(const std::vector<Value> &params) {
        Bound b;
        b.texts.resize(params.size());
        b.types.assign(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const Value &v = params[i];
            if (const auto *n = std::get_if<std::int64_t>(&v)) {
                b.texts[i] = std::to_string(*n);
                b.types[i] = int8_oid;
            } else if (const auto *d = std::get_if<double>(&v)) {
                // Shortest exact form, whatever the program's locale.
                char buffer[32];
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, *d).ptr;
                b.texts[i] = std::string(buffer, end);
                b.types[i] = float8_oid;
            } else if (const auto *s = std::get_if<std::string>(&v)) {
                b.texts[i] = *s;
                b.types[i] = text_oid;
            }
        }
        return b;
    }

    Result run(const std::string &sql, const std::vector<Value> &params) {
        ensure();
        if (std::exchange(begin_pending_, false))
            check(exchange(PQsendQuery(conn_, "BEGIN")));
        const Bound b = bind(params);
        const std::string &name = prepared(sql, b.types);
        const std::vector<const char *> values = b.values();
        return check(
            exchange(PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(values.size()),
                                         values.data(), nullptr, nullptr, 0)));
    }

    // A statement is prepared once per connection for the types it is first
    // given; a NULL (type 0) fits any, and a value of another type (a limit
    // given as a fraction after a whole number) gets a statement of its own.
    const std::string &prepared(const std::string &sql, const std::vector<Oid> &types) {
        auto &forms = prepared_[sql];
        for (const Prepared &form : forms) {
            bool fits = form.types.size() == types.size();
            for (std::size_t i = 0; fits && i < types.size(); ++i)
                fits = types[i] == 0 || form.types[i] == 0 || types[i] == form.types[i];
            if (fits)
                return form.name;
        }
        std::string name = "m" + std::to_string(++statements_made_);
        check(exchange(PQsendPrepare(conn_, name.c_str(), sql.c_str(),
                                     static_cast<int>(types.size()), types.data())));
        forms.push_back({std::move(name), types});
        return forms.back().name;
    }

    static Value column(const PGresult *r, int row, int c) {
        if (PQgetisnull(r, row, c) != 0)
            return nullptr;
        const char *text = PQgetvalue(r, row, c);
        const std::string_view view(text, static_cast<std::size_t>(PQgetlength(r, row, c)));
        switch (PQftype(r, c)) {
        case bool_oid:
            return static_cast<std::int64_t>(view == "t" ? 1 : 0);
        case int2_oid:
        case int4_oid:
        case int8_oid: {
            std::int64_t n = 0;
            std::from_chars(view.data(), view.data() + view.size(), n);
            return n;
        }
        case float4_oid:
        case float8_oid:
        case numeric_oid:
            // A numeric becomes a double too, so digits beyond a double's precision are lost.
            return std::strtod(text, nullptr);
        default:
            // Copied, because the text belongs to the PGresult and is freed with it.
            return std::string(view);
        }
    }

    struct Prepared {
        std::string name;
        std::vector<Oid> types;
    };
    struct Queued {
        std::string sql;
        std::vector<Value> params;
    };

    std::string conninfo_;
    const std::atomic<bool> *abandon_;
    std::unordered_map<std::string, std::vector<Prepared>> prepared_;
    unsigned long statements_made_ = 0;
    PGconn *conn_ = nullptr;
    bool in_transaction_ = false;
    bool begin_pending_ = false;
    std::vector<Queued> queued_;
    std::string wait_error_;
};

} // namespace

std::unique_ptr<Database> open_postgres(const std::string &conninfo,
                                        const std::atomic<bool> *abandon) {
    return std::make_unique<PostgresDatabase>(conninfo, abandon);
}

std::unique_ptr<Database> open_postgres(const std::string &conninfo) {
    return open_postgres(conninfo, nullptr);
}

std::unique_ptr<Database> open_postgres_read_only(const std::string &conninfo) {
    auto db = std::make_unique<PostgresDatabase>(conninfo, nullptr);
    db->script("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    return db;
}

} // namespace station::db
