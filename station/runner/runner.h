// The batch: every board of a station file tested, up to `parallel` at once,
// an ERROR tried again up to `retries` times (a FAIL is the board's verdict
// and never is), every attempt's record kept. SIGINT, SIGTERM or SIGHUP
// stops the boards that run, which are recorded ABORTED, and starts no more.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/runner/config.h"
#include "station/runner/view.h"

namespace station {

// Keeps one record on disk before the record is shown as finished (the
// spool), in the order they were made; never waits on a database, so that
// boards are read and shown whatever the database does. Throws when the
// record could not be kept.
using Keep = std::function<void(const nlohmann::json &record)>;

struct BatchOptions {
    // From SIGTERM to SIGKILL of a board's group.
    Clock::duration kill_grace = std::chrono::seconds(2);
    // Where the run file is kept while the batch runs (none if empty).
    std::filesystem::path run_dir;
    // After the last board: waits up to the time given for the records to
    // reach the database, true once nothing more is worth waiting for. The
    // batch waits so for at most settle_for (a second once stopped); a stop
    // signal ends the wait.
    std::function<bool(std::chrono::milliseconds)> settle;
    Clock::duration settle_for = std::chrono::seconds(30);
    // The station's limits file as read once before the first board (read
    // here when unset): what limits_on_stdin hands and records are held to.
    std::optional<std::string> limits;
};

struct BatchResult {
    Tally tally;
    std::size_t kept = 0;
    std::vector<std::string> lost; // why each record that could not be kept was lost
    bool stopped = false;          // by SIGINT, SIGTERM or SIGHUP
    // 0 all passed, 1 a board failed, 3 an error: a board in ERROR or
    // ABORTED, a record lost, or the batch stopped. An error outweighs a failure: the batch's
    // verdict is then incomplete.
    int exit_status() const;
};

BatchResult run_batch(const StationFile &file, View &view, const Keep &keep,
                      const BatchOptions &options = {});

} // namespace station
