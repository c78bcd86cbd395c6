/*
 * Keeps a small text file naming the running station and its commands, and kills what a dead
 * station left by reading such files back. RunFile writes the file anew from attempts_ at each
 * change, through a side file and a rename. end_what_dead_stations_left needs only the station
 * line: pid and start time tell whether that station still runs, and else give the mark that
 * processes_of looks for. Writer and reader share the name prefix and first line, so the two must
 * change together.
 */
#include "station/runner/run_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "station/runner/processes.h"

namespace station {
namespace {

namespace fs = std::filesystem;

const std::string prefix = "running.";
const std::string first_line = "merrow-station run file";

} // namespace

// With an empty `dir` path_ stays empty, which write() and the destructor take as having no file
// to handle.
RunFile::RunFile(fs::path dir) {
    if (dir.empty())
        return;
    path_ = dir / (prefix + std::to_string(getpid()));
    write();
}

RunFile::~RunFile() {
    if (!path_.empty())
        ::unlink(path_.c_str());
}

void RunFile::started(pid_t pid, unsigned long long start, const std::string &board) {
    attempts_[pid] = {start, board};
    write();
}

// A pid that was not noted changes nothing, so the file is not written again.
void RunFile::ended(pid_t pid) {
    if (attempts_.erase(pid) != 0)
        write();
}

void RunFile::write() const {
    if (path_.empty())
        return;
    std::ostringstream text;
    text << first_line << "\nstation " << getpid() << " " << own_start() << "\n";
    for (const auto &[pid, attempt] : attempts_)
        text << "attempt " << pid << " " << attempt.first << "\n";
    // Whole or not at all: the next station reads it after a SIGKILL.
    const std::string next = path_.string() + ".new";
    // O_NOFOLLOW makes the open fail when the name is a symbolic link, so that no file elsewhere
    // is truncated; the run file then stays as it was.
    const int fd =
        ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string bytes = text.str();
    // A short write counts as a failure: the side file is removed and the last whole run file
    // stands.
    const bool whole =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (whole)
        ::rename(next.c_str(), path_.c_str());
    else
        ::unlink(next.c_str());
}

std::vector<std::string> end_what_dead_stations_left(const fs::path &dir) {
    std::vector<std::string> told;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // A side file left by a write cut short is passed over, since its content may be
        // incomplete.
        if (name.rfind(prefix, 0) != 0 || entry.path().extension() == ".new")
            continue;
        struct stat st {};
        // Only a file of ours is believed; one of another user names nothing
        // we would end.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        std::ifstream in(entry.path());
        std::string line, word;
        long long pid = 0;
        unsigned long long start = 0;
        std::getline(in, line);
        // For "station 4242 98765" this gives pid 4242 and start 98765. Pids 0 and 1 are refused,
        // as no station's.
        const bool ours = line == first_line && std::getline(in, line) &&
                          (std::istringstream(line) >> word >> pid >> start) && word == "station" &&
                          pid > 1;
        if (!ours) {
            told.push_back(entry.path().string() + " is no run file of a station; left as it is");
            continue;
        }
        // A station that still runs keeps its own.
        if (const auto p = process_info(static_cast<pid_t>(pid));
            p && p->start == start && p->state != 'Z')
            continue;
        // Only what carries the station's mark: a pid the file names may be
        // another process's by now.
        const auto left = processes_of(0, station_mark(static_cast<pid_t>(pid), start));
        for (const auto &p : left)
            signal_process(p, SIGKILL);
        // SIGKILL takes effect a little later, so this waits until they are gone, at most 250
        // times 20 ms, which is 5 s of sleep.
        for (int i = 0; i < 250; ++i) {
            bool any = false;
            for (const auto &p : left)
                any = any || still_running(p);
            if (!any)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        fs::remove(entry.path(), ec);
        told.push_back("the station before (pid " + std::to_string(pid) +
                       ") ended without stopping its boards; " +
                       (left.empty() ? std::string("none of their processes was left")
                                     : "ended what they left running: " + describe(left)));
    }
    return told;
}

} // namespace station
