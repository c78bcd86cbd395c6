// merrow-station run: the station file checked whole, then the batch, every
// record kept through the recorder (the database, else the spool).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "morve_host/limits.h"
#include "station/commands.h"
#include "station/runner/config.h"
#include "station/runner/run_file.h"
#include "station/runner/runner.h"
#include "station/storage/recorder.h"
#include "station/terminal_text.h"

namespace station {

int run_command(const std::string &station_file, const std::optional<std::string> &db,
                const std::optional<std::string> &spool, bool json, std::optional<int> parallel) {
    std::string error;
    auto file = read_station_file(station_file, error);
    if (!file) {
        std::cerr << "merrow-station: " << terminal_text(error) << "\n";
        return 2;
    }
    // Read once: the bytes checked here are those handed and held to.
    std::optional<std::string> limits;
    if (file->limits) {
        auto read = morve_host::read_limits(*file->limits, error);
        if (!read) {
            // The limits' own line, and where the station file names them.
            std::cerr << "merrow-station: " << terminal_text(error) << " (the limits of "
                      << station_file << ")\n";
            return 2;
        }
        limits = std::move(read->content);
    }
    if (parallel)
        file->parallel = *parallel;

    // The command line's paths are the caller's, the file's its own folder's.
    const std::string database =
        db ? resolve_database(*db, ".")
           : file->database.value_or("sqlite:" + std::string(default_database));
    const std::filesystem::path spool_dir = spool         ? std::filesystem::path(*spool)
                                            : file->spool ? std::filesystem::path(*file->spool)
                                                          : default_spool(database, file->path);

    std::unique_ptr<Recorder> recorder;
    try {
        recorder = std::make_unique<Recorder>(database, spool_dir);
    } catch (const std::exception &e) {
        std::cerr << "merrow-station: " << terminal_text(e.what()) << "\n";
        return 3;
    }
    if (!recorder->last_error().empty())
        std::cerr << "merrow-station: the database does not answer ("
                  << terminal_text(recorder->last_error()) << "): records wait in "
                  << spool_dir.string() << "\n";

    // A station killed with SIGKILL left its boards' leftovers: ended
    // before any board of ours runs.
    for (const auto &told : end_what_dead_stations_left(spool_dir))
        std::cerr << "merrow-station: " << told << "\n";

    std::unique_ptr<View> view;
    if (json)
        view = make_json_view(stdout);
    else if (isatty(STDOUT_FILENO))
        view = make_live_view(*file, stdout, std::getenv("NO_COLOR") == nullptr);
    else
        view = make_plain_view(*file, stdout);

    recorder->start_delivery();
    BatchOptions options;
    options.run_dir = spool_dir;
    options.limits = limits;
    options.settle = [&](std::chrono::milliseconds d) { return recorder->settle(d); };
    const BatchResult result = run_batch(
        *file, *view, [&](const nlohmann::json &record) { recorder->spool(record); }, options);
    recorder->stop();

    for (const auto &why : result.lost)
        std::cerr << "merrow-station: a record could not be kept: " << terminal_text(why) << "\n";
    if (const std::size_t waiting = recorder->pending(); waiting > 0)
        std::cerr << "merrow-station: " << waiting << " records wait in " << spool_dir.string()
                  << " for the database (" << terminal_text(recorder->last_error())
                  << "); the next run delivers them\n";
    if (result.stopped)
        std::cerr << "merrow-station: stopped; " << result.tally.aborted
                  << " boards recorded ABORTED\n";
    // A spool file set aside is a record not kept: an error of the run.
    const auto bad = recorder->set_aside();
    for (const auto &path : bad)
        std::cerr << "merrow-station: a spool file that is no readable record was set aside: "
                  << path.string() << "\n";
    return bad.empty() ? result.exit_status() : 3;
}

} // namespace station
