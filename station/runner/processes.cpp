#include "station/runner/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace station {
namespace {

const std::string mark_variable = "MERROW_ATTEMPT_";

// An environment larger than this is read no further.
constexpr std::size_t longest_environment = 1024 * 1024;

// A file of /proc/PID, up to `limit` bytes; empty when the process is gone,
// which it may be at any moment (a read then fails with ESRCH).
std::string proc_file(pid_t pid, const char *name, std::size_t limit) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0)
                text.clear();
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// `mark` ending in '=' is a variable of any value, else one whole entry.
bool environment_has(pid_t pid, const std::string &mark) {
    const bool any_value = mark.back() == '=';
    const std::string environment = proc_file(pid, "environ", longest_environment);
    for (std::size_t at = 0; at < environment.size();) {
        std::size_t end = environment.find('\0', at);
        if (end == std::string::npos)
            end = environment.size();
        const std::string_view entry(environment.data() + at, end - at);
        if (any_value ? entry.substr(0, mark.size()) == mark : entry == mark)
            return true;
        at = end + 1;
    }
    return false;
}

std::vector<ProcessInfo> all_processes() {
    std::vector<ProcessInfo> all;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return all;
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        if (auto p = process_info(static_cast<pid_t>(pid)))
            all.push_back(std::move(*p));
    }
    closedir(dir);
    return all;
}

} // namespace

std::optional<ProcessInfo> process_info(pid_t pid) {
    const std::string text = proc_file(pid, "stat", 4096);
    // The name may hold anything, spaces and ')' included: it ends at the last ')'.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open ||
        close + 2 >= text.size())
        return std::nullopt;
    ProcessInfo p;
    p.pid = pid;
    p.name = text.substr(open + 1, close - open - 1);
    const char *at = text.c_str() + close + 2;
    p.state = *at++;
    // After the state: ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime priority nice threads
    // itrealvalue starttime.
    char *end = nullptr;
    unsigned long long fields[19];
    for (auto &field : fields) {
        field = std::strtoull(at, &end, 10);
        if (end == at)
            return std::nullopt;
        at = end;
    }
    p.ppid = static_cast<pid_t>(fields[0]);
    p.pgid = static_cast<pid_t>(fields[1]);
    p.start = fields[18];
    return p;
}

unsigned long long own_start() {
    const auto self = process_info(getpid());
    return self ? self->start : 0;
}

std::string station_mark(pid_t station, unsigned long long station_start) {
    return mark_variable + std::to_string(station) + "_" + std::to_string(station_start) + "=";
}

std::string attempt_mark(pid_t station, unsigned long long station_start, unsigned long serial) {
    return station_mark(station, station_start) + std::to_string(serial);
}

std::vector<ProcessInfo> processes_of(pid_t pgid, const std::string &mark) {
    const pid_t self = getpid();
    const auto all = all_processes();
    std::map<pid_t, ProcessInfo> found;
    for (const auto &p : all) {
        if (p.pid == self || p.state == 'Z')
            continue;
        if ((pgid > 0 && p.pgid == pgid) || (!mark.empty() && environment_has(p.pid, mark)))
            found.emplace(p.pid, p);
    }
    // Whatever those started, whether it kept the mark or not.
    for (bool more = true; more;) {
        more = false;
        for (const auto &p : all)
            if (p.pid != self && p.state != 'Z' && found.count(p.ppid) != 0 &&
                found.emplace(p.pid, p).second)
                more = true;
    }
    std::vector<ProcessInfo> list;
    for (auto &[pid, p] : found)
        list.push_back(std::move(p));
    return list;
}

bool still_running(const ProcessInfo &p) {
    const auto now = process_info(p.pid);
    return now && now->start == p.start && now->state != 'Z';
}

void signal_process(const ProcessInfo &p, int sig) {
    // The check and the signal are not one step; a pid is used again only
    // after the process is reaped, by its parent, which for our orphans is us.
    if (p.pid > 1 && still_running(p))
        ::kill(p.pid, sig);
}

void reap_children_but(const std::set<pid_t> &keep) {
    const pid_t self = getpid();
    for (const auto &p : all_processes()) {
        if (p.ppid != self || p.state != 'Z' || keep.count(p.pid) != 0)
            continue;
        int status = 0;
        waitpid(p.pid, &status, WNOHANG);
    }
}

std::string describe(const std::vector<ProcessInfo> &processes) {
    std::string text;
    for (const auto &p : processes) {
        if (!text.empty())
            text += ", ";
        text += std::to_string(p.pid) + " (";
        for (const unsigned char c : p.name)
            text += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
        text += ")";
    }
    return text;
}

} // namespace station
