// merrow-station report: the report of a day or a shift, one HTML file
// written whole or not at all.
#include <iostream>

#include "station/commands.h"
#include "station/report/data.h"
#include "station/report/file.h"
#include "station/report/report.h"
#include "station/runner/record.h"
#include "station/storage/time_text.h"
#include "station/terminal_text.h"

namespace station {

int report_command(const std::string &db, const Filter &filter, const std::string &out) {
    nlohmann::json data;
    try {
        data = report::gather(*open_storage_read_only(db), filter);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    try {
        const std::string chartjs = report::read_file(report::chartjs_path);
        const std::string made = local_text(utc_text(WallClock::now()), true);
        const std::string page = report::render_page(data, chartjs, made + " " + time_zone_name());
        report::write_whole(out, page);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    std::cout << out << "\n";
    return 0;
}

} // namespace station
