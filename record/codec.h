// The record as JSON: written whole (every key, null where unknown), and read
// back only when it keeps every rule of doc/merrow-record.schema.json, and
// what a schema cannot say (the end not before the start, the first cause
// being `cause`).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "record/model.h"

namespace rec {

nlohmann::json step_json(const Step &s);
nlohmann::json record_json(const Record &r);

// The record, or nullopt with the first rule it breaks in `why`
// ("board/mac: ...").
std::optional<Record> read_record(const nlohmann::json &j, std::string &why);

// A line of a command's output: nullopt and `why` empty when it is no
// record at all (not JSON, or no "schema" of ours), nullopt and `why` set
// when it claims to be one and is not.
std::optional<Record> record_of_line(const std::string &line, std::string &why);

// `key` of `object`, null when `object` is no object or has no such key: a
// field of a record read without the codec's checks (storage, the report).
inline const nlohmann::json &member(const nlohmann::json &object, const char *key) {
    static const nlohmann::json none;
    if (!object.is_object())
        return none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

} // namespace rec
