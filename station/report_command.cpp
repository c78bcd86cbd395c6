// merrow-station report: the report of the day, one HTML file written whole
// or not at all.
#include <iostream>

#include "station/commands.h"
#include "station/report/file.h"
#include "station/report/report.h"
#include "station/runner/record.h"
#include "station/terminal_text.h"

namespace station {

int report_command(const std::string &db, const Filter &filter, const std::string &out) {
    nlohmann::json data;
    try {
        data = open_storage_read_only(db)->report_data(filter);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    try {
        const std::string chartjs = report::read_file(report::chartjs_path);
        const std::string page = report::render_page(data, chartjs, utc_text(WallClock::now()));
        report::write_whole(out, page);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    std::cout << out << "\n";
    return 0;
}

} // namespace station
