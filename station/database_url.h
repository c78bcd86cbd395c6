// A database URL as every part of the station reads it: "sqlite:PATH" or a
// plain path for SQLite, "postgresql://..." or "postgres://..." for a server.
#pragma once

#include <string>

namespace station {

struct DatabaseUrl {
    bool server = false; // PostgreSQL
    // The SQLite file's path ("" when the URL names none), or the server's
    // URL whole, as libpq takes it.
    std::string place;
};

inline DatabaseUrl parse_database_url(const std::string &url) {
    if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0)
        return {true, url};
    return {false, url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url};
}

} // namespace station
