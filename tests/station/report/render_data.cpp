// The page for data chosen by a test, to be checked in a browser:
//   render_data DATA.json OUT.html
//     the page for report data given as a file;
//   render_data --line-day RUNS URL OUT_DATA.json OUT.html OUT_RECORDS.jsonl
//   render_data --line-week PER_DAY URL ... (the same for a line's week)
//     a made-up day of RUNS records stored through the station's storage into
//     the database URL, and the page for what that database reports, written
//     as the station writes it; the report data (its summaries, every DUT's
//     line and the details) and the records are written too, so the test can
//     hold the page against both.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "bench/perf/line_day.h"
#include "station/report/data.h"
#include "station/report/file.h"
#include "station/report/lines.h"
#include "station/report/report.h"
#include "station/storage/storage.h"
#include "station/storage/time_text.h"

namespace {

using nlohmann::json;
using namespace station::report;

const char *const generated = "2026-12-24T21:00:00Z";

int line_day(char **argv, bool week) {
    const auto runs = static_cast<std::size_t>(std::stoul(argv[2]));
    const auto storage = station::open_storage(argv[3]);
    // A line in Berlin: its times shown an hour or two after UTC's.
    if (week && !station::use_time_zone("Europe/Berlin"))
        throw std::runtime_error("no time zone Europe/Berlin");
    std::string records;
    for (const json &record :
         week ? perf::line_week(runs, 20261221) : perf::line_day(runs, 20261224)) {
        storage->store(record);
        records += record.dump() + "\n";
    }
    // What the database says, held whole here for the test to hold the page against.
    json data = gather(*storage, {});
    json &duts = data["duts"] = json::array();
    json &details = data["details"] = json::object();
    data["undetailed"] = each_line(
        *storage, {}, [&](const json &line) { duts.push_back(line); },
        [&](std::size_t at, const json &detail) {
            details[duts[at]["dut"].get<std::string>()].push_back(detail);
        });
    write_whole(argv[4], data.dump(1) + "\n");
    const std::string chartjs = read_file(chartjs_path);
    write_streamed(argv[5],
                   [&](const Sink &put) { write_report(*storage, {}, chartjs, generated, put); });
    write_whole(argv[6], records);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 7 &&
            (std::string(argv[1]) == "--line-day" || std::string(argv[1]) == "--line-week")) {
            return line_day(argv, std::string(argv[1]) == "--line-week");
        }
        if (argc != 3) {
            std::fprintf(stderr, "usage: render_data DATA.json OUT.html\n"
                                 "       render_data --line-day RUNS URL OUT_DATA.json OUT.html "
                                 "OUT_RECORDS.jsonl\n");
            return 2;
        }
        const auto data = json::parse(read_file(argv[1]));
        write_whole(argv[2], render_page(data, read_file(chartjs_path), generated));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "render_data: %s\n", e.what());
        return 3;
    }
    return 0;
}
