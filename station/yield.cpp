// merrow-station yield: tested, passed, failed by cause and errors per
// station and hour.
#include <cstdio>
#include <iostream>

#include "station/commands.h"
#include "station/table.h"
#include "station/terminal_text.h"

namespace station {
namespace {

using nlohmann::json;

// A row's fields, any of which may be null: a station run without a name.
long long number_of(const json &row, const char *key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

std::string text_of(const json &row, const char *key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? terminal_text(it->get<std::string>()) : "-";
}

std::string count(const json &row, const char *key) {
    return std::to_string(number_of(row, key));
}

std::string causes(const json &row) {
    std::string text;
    const auto by = row.find("failed_by_cause");
    if (by == row.end() || !by->is_object())
        return text;
    for (const auto &[cause, n] : by->items())
        text += (text.empty() ? "" : ", ") + terminal_text(cause) + " " + n.dump();
    return text;
}

} // namespace

int yield_command(const std::string &db, const Filter &filter, bool json_out) {
    json yield;
    try {
        yield = open_storage_read_only(db)->yield(filter);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    if (json_out) {
        std::cout << yield.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        return 0;
    }
    Table table({"station", "hour", "tested", "passed", "failed", "errors", "aborted", "yield",
                 "failed by cause"},
                {false, false, true, true, true, true, true, true, false});
    for (const auto &row : yield.value("rows", json::array())) {
        const auto tested = number_of(row, "tested");
        char percent[16];
        std::snprintf(percent, sizeof percent, "%.1f%%",
                      tested == 0 ? 0.0
                                  : 100.0 * static_cast<double>(number_of(row, "passed")) /
                                        static_cast<double>(tested));
        table.add({text_of(row, "station"), text_of(row, "hour"), count(row, "tested"),
                   count(row, "passed"), count(row, "failed"), count(row, "errors"),
                   count(row, "aborted"), percent, causes(row)});
    }
    std::cout << table.text();
    return 0;
}

} // namespace station
