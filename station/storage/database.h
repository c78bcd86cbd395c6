// What the storage needs of an engine: bound statements and transactions.
// SQL is written once for both engines with $1, $2, ... placeholders; values
// are only ever bound, never spliced into the text. Every call throws
// StorageError on failure; a connection found lost is opened again at the
// next call outside a transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace station::db {

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

class Database {
  public:
    virtual ~Database() = default;
    // Runs statements without parameters, several separated by ';'.
    virtual void script(const std::string &sql) = 0;
    // Returns the number of rows changed.
    virtual std::int64_t execute(const std::string &sql, const std::vector<Value> &params) = 0;
    virtual std::vector<Row> query(const std::string &sql, const std::vector<Value> &params) = 0;
    // Statements whose answers can wait: sent together at sync() (one round
    // trip to a server), which gives the rows each changed, in order. Returns
    // the statement's place among them. A failure is a StorageError of queue()
    // or of sync(), which leaves nothing queued.
    virtual std::size_t queue(const std::string &sql, std::vector<Value> params) = 0;
    virtual std::vector<std::int64_t> sync() = 0;
    // A write transaction; the engine takes its write lock here.
    virtual void begin() = 0;
    virtual void commit() = 0;
    // Never throws: used on the way out of a failed transaction.
    virtual void rollback() noexcept = 0;
    // False once the connection is known lost (or the file replaced): a
    // failure then says nothing of the statement that met it.
    virtual bool connected() const noexcept = 0;
    // Serialises schema changes between programs opening one database at once;
    // called inside a transaction, held until its end.
    virtual void lock_schema() = 0;
    // Where the engines' own SQL differs (a schema change): which one this is.
    virtual bool is_sqlite() const noexcept = 0;
};

// Helpers for reading rows.
bool is_null(const Value &v);
std::int64_t as_int(const Value &v);
double as_double(const Value &v);
const std::string &as_text(const Value &v);

} // namespace station::db
