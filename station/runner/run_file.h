// The run file: while a batch runs, DIR/running.PID names the station (its
// pid and start time) and the command of each attempt that runs (pid, which
// is also its group, and start time). A station killed with SIGKILL leaves
// it behind; the next one started on the same folder ends what is left.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace station {

class RunFile {
  public:
    // No file at all for an empty `dir`.
    explicit RunFile(std::filesystem::path dir);
    // The batch ended as it should: nothing of it is left to end.
    ~RunFile();
    RunFile(const RunFile &) = delete;
    RunFile &operator=(const RunFile &) = delete;

    void started(pid_t pid, unsigned long long start, const std::string &board);
    void ended(pid_t pid);

  private:
    void write() const;

    std::filesystem::path path_;
    std::map<pid_t, std::pair<unsigned long long, std::string>> attempts_;
};

// Ends whatever the attempts of a station no longer running left, as its
// run files in `dir` name them, and removes those files. One line to tell
// the operator per file found.
std::vector<std::string> end_what_dead_stations_left(const std::filesystem::path &dir);

} // namespace station
