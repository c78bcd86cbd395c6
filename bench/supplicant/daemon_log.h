// The stand-in's record of what happened, for the tests: JSON lines in
// $WPA_STANDIN_LOG, else $BOARD_DIR/daemon.log, else nowhere. Each record is
// {"time": wall-clock seconds, "event": ..., "text": ..., ...}, written whole
// with one append, so records of several daemons never interleave.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace standin {

class DaemonLog {
  public:
    DaemonLog() = default;
    ~DaemonLog();
    DaemonLog(const DaemonLog &) = delete;
    DaemonLog &operator=(const DaemonLog &) = delete;

    // Opens the file the environment names; false (with errno) when that fails.
    // No file named: true, and records go nowhere.
    bool open_from_environment();
    const std::string &path() const { return path_; }

    // Adds "time", "event" and "text" to `fields` and appends the record.
    void write(const std::string &event, const std::string &text,
               nlohmann::json fields = nlohmann::json::object());

  private:
    int fd_ = -1;
    std::string path_;
};

double wall_clock_seconds();

} // namespace standin
