// merrow-station history KEY: the attempts of a DUT or a slot, newest first,
// a page at a time.
#include <iostream>

#include "station/commands.h"
#include "station/runner/view.h"
#include "station/storage/time_text.h"
#include "station/table.h"
#include "station/terminal_text.h"

namespace station {
namespace {

using nlohmann::json;

// A text field as a terminal shows it; null, missing or not text as "-".
std::string text_of(const json &object, const char *key) {
    // A value that is not an object gives the end iterator and then fails the is_object test, so v
    // is read only when it points at a real string.
    const auto v = object.is_object() ? object.find(key) : object.end();
    return object.is_object() && v != object.end() && v->is_string()
               ? terminal_text(v->get<std::string>())
               : "-";
}

// The start in the line's zone when canonical_time can read it. A string it cannot read is shown
// as recorded, passed through terminal_text like the other fields.
std::string start_of(const json &record) {
    const auto start = record.find("start");
    if (start == record.end() || !start->is_string())
        return "-";
    const auto canonical = canonical_time(start->get<std::string>());
    return canonical ? local_text(*canonical, true) : terminal_text(start->get<std::string>());
}

// The attempt is a number, which text_of would show as "-", so it is read here. A dut that is
// missing or not an object is answered before anything is looked up in it.
std::string attempt_of(const json &record) {
    const auto dut = record.find("dut");
    if (dut == record.end() || !dut->is_object())
        return "-";
    const auto a = dut->find("attempt");
    return a != dut->end() && a->is_number_integer() ? std::to_string(a->get<long long>()) : "-";
}

} // namespace

int history_command(const std::string &db, const std::string &key, const HistoryOptions &options) {
    HistoryPage page;
    try {
        // Opening and querying share the try, so a failure of either ends in status 3 before
        // anything has gone to stdout.
        page = open_storage_read_only(db)->history(key, options.limit, options.older);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    if (options.json) {
        // An empty page prints nothing here and still returns 0. Bytes that are not UTF-8 are
        // replaced, where dump would otherwise throw.
        for (const auto &record : page.records)
            std::cout << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        return 0;
    }
    if (page.records.empty()) {
        std::cout << "no attempt of " << terminal_text(key) << " in " << terminal_text(db) << "\n";
        return 0;
    }
    // Headings, flags and the cells added below match by position; attempt and time are the two
    // columns flagged true. A new column needs all three at the same place.
    Table table({"start (" + terminal_text(time_zone_name()) + ")", "station", "slot", "serial",
                 "attempt", "outcome", "cause", "time", "run id"},
                {false, false, false, false, true, false, false, true, false});
    for (const auto &record : page.records) {
        const auto ms = record.find("duration_ms");
        // An empty object stands in for a missing dut or board, so that the lookups in it give
        // "-".
        const json dut = record.value("dut", json::object());
        const json board = record.value("board", json::object());
        const std::string slot = text_of(dut, "slot");
        // An attempt with no slot of its own shows the board's id instead.
        table.add({start_of(record), text_of(record, "station"),
                   slot == "-" ? text_of(board, "id") : slot, text_of(dut, "serial"),
                   attempt_of(record), text_of(record, "outcome"), text_of(record, "cause"),
                   ms != record.end() && ms->is_number_integer()
                       ? duration_text(std::chrono::milliseconds(ms->get<long long>()))
                       : "-",
                   text_of(record, "run_id")});
    }
    std::cout << table.text();
    if (page.older)
        std::cout << "older: merrow-station history " << terminal_text(key) << " --older "
                  << terminal_text(*page.older) << "\n";
    return 0;
}

} // namespace station
