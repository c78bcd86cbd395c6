// render_data DATA.json OUT.html: the page for report data given as a file,
// so the page can be checked in a browser for data chosen by a test.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>

#include "station/report/file.h"
#include "station/report/report.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: render_data DATA.json OUT.html\n");
        return 2;
    }
    try {
        using namespace station::report;
        const auto data = nlohmann::json::parse(read_file(argv[1]));
        write_whole(argv[2], render_page(data, read_file(chartjs_path), "2026-12-24T21:00:00Z"));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "render_data: %s\n", e.what());
        return 3;
    }
    return 0;
}
