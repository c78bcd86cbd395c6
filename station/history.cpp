// merrow-station history BOARD: every run of a board, oldest first.
#include <iostream>

#include "station/commands.h"
#include "station/runner/view.h"
#include "station/table.h"
#include "station/terminal_text.h"

namespace station {
namespace {

using nlohmann::json;

// A text field as a terminal shows it; null, missing or not text as "-".
std::string text_of(const json &record, const char *key) {
    const auto v = record.find(key);
    return v != record.end() && v->is_string() ? terminal_text(v->get<std::string>()) : "-";
}

} // namespace

int history_command(const std::string &db, const std::string &board, bool json_lines) {
    std::vector<json> runs;
    try {
        runs = open_storage_read_only(db)->history(board);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    if (json_lines) {
        for (const auto &record : runs)
            std::cout << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        return 0;
    }
    if (runs.empty()) {
        std::cout << "no run of board " << terminal_text(board) << " in " << terminal_text(db)
                  << "\n";
        return 0;
    }
    Table table({"start", "station", "outcome", "cause", "time", "run id"},
                {false, false, false, false, true, false});
    for (const auto &record : runs) {
        const auto ms = record.find("duration_ms");
        table.add({text_of(record, "start"), text_of(record, "station"), text_of(record, "outcome"),
                   text_of(record, "cause"),
                   ms != record.end() && ms->is_number_integer()
                       ? duration_text(std::chrono::milliseconds(ms->get<long long>()))
                       : "-",
                   text_of(record, "run_id")});
    }
    std::cout << table.text();
    return 0;
}

} // namespace station
