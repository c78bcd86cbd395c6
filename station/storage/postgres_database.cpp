#include "station/storage/postgres_database.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>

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

struct ResultDeleter {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

void ignore_notice(void * /*arg*/, const char * /*message*/) {}

class PostgresDatabase final : public Database {
  public:
    explicit PostgresDatabase(const std::string &conninfo) : conn_(connect(conninfo)) {
        if (conn_ == nullptr)
            throw StorageError("cannot reach PostgreSQL: out of memory");
        if (PQstatus(conn_) != CONNECTION_OK) {
            std::string text = PQerrorMessage(conn_);
            PQfinish(conn_);
            throw StorageError("cannot reach PostgreSQL: " + trimmed(text));
        }
        // "relation already exists, skipping" and the like are not for the line.
        PQsetNoticeProcessor(conn_, ignore_notice, nullptr);
    }
    ~PostgresDatabase() override { PQfinish(conn_); }
    PostgresDatabase(const PostgresDatabase &) = delete;
    PostgresDatabase &operator=(const PostgresDatabase &) = delete;

    void script(const std::string &sql) override {
        ensure();
        check(Result(PQexec(conn_, sql.c_str())));
    }

    std::int64_t execute(const std::string &sql, const std::vector<Value> &params) override {
        Result r = run(sql, params);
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

    void begin() override {
        script("BEGIN");
        in_transaction_ = true;
    }

    void commit() override {
        in_transaction_ = false;
        check(Result(PQexec(conn_, "COMMIT")));
    }

    void rollback() noexcept override {
        in_transaction_ = false;
        if (PQstatus(conn_) == CONNECTION_OK)
            PQclear(PQexec(conn_, "ROLLBACK"));
    }

    void lock_schema() override {
        query("SELECT pg_advisory_xact_lock($1)", {static_cast<std::int64_t>(schema_lock_key)});
    }

  private:
    // A server that does not answer must not hold a station for the system's
    // TCP time-out: records go to the spool after a few seconds. A
    // connect_timeout in the URL, given after this one, wins.
    static PGconn *connect(const std::string &conninfo) {
        const char *const keywords[] = {"connect_timeout", "dbname", nullptr};
        const char *const values[] = {"5", conninfo.c_str(), nullptr};
        return PQconnectdbParams(keywords, values, 1);
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        return text;
    }

    // A server that went away and came back: the next call outside a
    // transaction connects again.
    void ensure() {
        if (in_transaction_ || PQstatus(conn_) == CONNECTION_OK)
            return;
        PQreset(conn_);
        if (PQstatus(conn_) != CONNECTION_OK)
            throw StorageError("cannot reach PostgreSQL: " + trimmed(PQerrorMessage(conn_)));
    }

    Result check(Result r) const {
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
            return r;
        std::string text = r ? PQresultErrorMessage(r.get()) : PQerrorMessage(conn_);
        throw StorageError("PostgreSQL: " + trimmed(text));
    }

    Result run(const std::string &sql, const std::vector<Value> &params) {
        ensure();
        std::vector<std::string> texts(params.size());
        std::vector<const char *> values(params.size(), nullptr);
        std::vector<Oid> types(params.size(), 0);
        for (std::size_t i = 0; i < params.size(); ++i) {
            const Value &v = params[i];
            if (const auto *n = std::get_if<std::int64_t>(&v)) {
                texts[i] = std::to_string(*n);
                types[i] = int8_oid;
            } else if (const auto *d = std::get_if<double>(&v)) {
                // Shortest exact form, whatever the program's locale.
                char buffer[32];
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, *d).ptr;
                texts[i].assign(buffer, end);
                types[i] = float8_oid;
            } else if (const auto *s = std::get_if<std::string>(&v)) {
                texts[i] = *s;
                types[i] = text_oid;
            } else {
                continue;
            }
            values[i] = texts[i].c_str();
        }
        return check(Result(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()),
                                         types.data(), values.data(), nullptr, nullptr, 0)));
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
            return std::strtod(text, nullptr);
        default:
            return std::string(view);
        }
    }

    PGconn *conn_;
    bool in_transaction_ = false;
};

} // namespace

std::unique_ptr<Database> open_postgres(const std::string &conninfo) {
    return std::make_unique<PostgresDatabase>(conninfo);
}

std::unique_ptr<Database> open_postgres_read_only(const std::string &conninfo) {
    auto db = std::make_unique<PostgresDatabase>(conninfo);
    db->script("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
    return db;
}

} // namespace station::db
