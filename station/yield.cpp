// merrow-station yield: the line's figures per station and in total (per
// hour too when asked), and failures and errors by cause.
#include <iostream>
#include <map>

#include "station/commands.h"
#include "station/storage/figures.h"
#include "station/storage/time_text.h"
#include "station/table.h"
#include "station/terminal_text.h"

namespace station {
namespace {

using nlohmann::json;

long long number_of(const json &row, const char *key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

std::string text_of(const json &row, const char *key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? terminal_text(it->get<std::string>()) : "-";
}

std::string yield_of(const json &row, const char *key) {
    const auto it = row.find(key);
    return percent_text(it != row.end() && it->is_number() ? std::optional(it->get<double>())
                                                           : std::nullopt);
}

// "no-5ghz-ap 2, time-out 1" of one station (any station when null).
std::string causes_of(const json &causes, const json *station, bool failures) {
    std::map<std::string, long long> by;
    for (const json &c : causes) {
        if ((c["outcome"] == "FAIL") != failures)
            continue;
        if (station != nullptr && c["station"] != *station)
            continue;
        by[c["cause"].get<std::string>()] += c["count"].get<long long>();
    }
    std::string text;
    for (const auto &[cause, n] : by)
        text += (text.empty() ? "" : ", ") + terminal_text(cause) + " " + std::to_string(n);
    return text;
}

std::string hour_of_row(const json &row) {
    const auto it = row.find("hour");
    if (it == row.end() || !it->is_string())
        return "-";
    const auto canonical = canonical_time(it->get<std::string>());
    return canonical ? local_text(*canonical) : terminal_text(it->get<std::string>());
}

} // namespace

int yield_command(const std::string &db, const Filter &filter, bool hourly, bool json_out) {
    json figures, causes;
    try {
        auto storage = open_storage_read_only(db);
        figures = storage->figures(filter, hourly);
        causes = storage->causes(filter);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    if (json_out) {
        figures["causes"] = causes;
        std::cout << figures.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
        return 0;
    }
    std::vector<std::string> head = {"station"};
    if (hourly)
        head.push_back("hour (" + terminal_text(time_zone_name()) + ")");
    for (const char *h : {"DUTs", "yield", "first pass", "retests", "failed", "errors", "aborted",
                          "failed by cause", "errors by cause"})
        head.emplace_back(h);
    std::vector<bool> right(head.size(), true);
    right[0] = false;
    if (hourly)
        right[1] = false;
    right[right.size() - 1] = right[right.size() - 2] = false;
    Table table(head, right);
    const auto add = [&](const json &row, const std::string &station, const std::string &hour,
                         const std::string &failed_by, const std::string &errors_by) {
        std::vector<std::string> cells = {station};
        if (hourly)
            cells.push_back(hour);
        for (const std::string &cell :
             {std::to_string(number_of(row, "tested")), yield_of(row, "yield"),
              yield_of(row, "first_pass_yield"), std::to_string(number_of(row, "retests")),
              std::to_string(number_of(row, "failed")), std::to_string(number_of(row, "errors")),
              std::to_string(number_of(row, "aborted")), failed_by, errors_by})
            cells.push_back(cell);
        table.add(cells);
    };
    for (const json &row : figures.value(hourly ? "hours" : "stations", json::array()))
        add(row, text_of(row, "station"), hour_of_row(row),
            hourly ? "" : causes_of(causes, &row["station"], true),
            hourly ? "" : causes_of(causes, &row["station"], false));
    add(figures["total"], "total", "", causes_of(causes, nullptr, true),
        causes_of(causes, nullptr, false));
    std::cout << table.text();
    return 0;
}

} // namespace station
