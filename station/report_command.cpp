// merrow-station report: the report of a day or a shift, one HTML file
// written whole or not at all, as the window is read.
#include <iostream>
#include <memory>

#include "station/commands.h"
#include "station/report/data.h"
#include "station/report/file.h"
#include "station/report/lines.h"
#include "station/report/report.h"
#include "station/runner/record.h"
#include "station/storage/time_text.h"
#include "station/terminal_text.h"

namespace station {

int report_command(const std::string &db, const Filter &filter, const std::string &out) {
    std::unique_ptr<Storage> storage;
    std::string chartjs;
    try {
        storage = open_storage_read_only(db);
        chartjs = report::read_file(report::chartjs_path);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    try {
        const std::string made = local_text(utc_text(WallClock::now()), true);
        // Written as the window is read; a page given up is never half there.
        report::write_streamed(out, [&](const report::Sink &put) {
            report::write_report(*storage, filter, chartjs, made + " " + time_zone_name(), put);
        });
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    std::cout << out << "\n";
    return 0;
}

} // namespace station
