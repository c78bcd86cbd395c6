/*
 * Typed access to one database value: numbers convert between integer and double, while null or
 * text read as a number, or a non-text value read as text, throws logic_error.
 */
#include <stdexcept>

#include "station/storage/database.h"

namespace station::db {

bool is_null(const Value &v) {
    return std::holds_alternative<std::nullptr_t>(v);
}

std::int64_t as_int(const Value &v) {
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return *i;
    if (const auto *d = std::get_if<double>(&v))
        return static_cast<std::int64_t>(*d);
    throw std::logic_error("column is not a number");
}

double as_double(const Value &v) {
    if (const auto *d = std::get_if<double>(&v))
        return *d;
    if (const auto *i = std::get_if<std::int64_t>(&v))
        return static_cast<double>(*i);
    throw std::logic_error("column is not a number");
}

// The reference points into v and lasts only as long as v keeps that string.
const std::string &as_text(const Value &v) {
    if (const auto *s = std::get_if<std::string>(&v))
        return *s;
    throw std::logic_error("column is not text");
}

} // namespace station::db
