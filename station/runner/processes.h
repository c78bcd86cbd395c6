// The processes a board's command leaves behind, found in /proc. Each
// attempt's command gets a mark in its environment that everything it starts
// inherits, a daemon in a session of its own included; a process is known by
// its pid and its start time, so that a pid used again is never taken for
// the one we saw.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace station {

struct ProcessInfo {
    pid_t pid = 0, ppid = 0, pgid = 0;
    unsigned long long start = 0; // clock ticks after boot
    char state = '?';             // 'Z' for a zombie
    std::string name;             // as /proc shows it, at most 15 bytes
};

std::optional<ProcessInfo> process_info(pid_t pid);
// This station's own start time, which with its pid names it.
unsigned long long own_start();

// The environment entry every process of one attempt carries: the variable
// names the station, so that a station run by a board keeps its own.
std::string attempt_mark(pid_t station, unsigned long long station_start, unsigned long serial);
// The part of that entry that names the station alone.
std::string station_mark(pid_t station, unsigned long long station_start);

// Every live process (no zombie) that is in group `pgid` (0: none), or
// carries `mark` in its environment (a station_mark: of any attempt), with
// every live descendant of those. Never the station itself.
std::vector<ProcessInfo> processes_of(pid_t pgid, const std::string &mark);

// True while `p` still runs (not a zombie) as the process that was seen.
bool still_running(const ProcessInfo &p);
// Sends `sig` to `p` only if it still is the process that was seen.
void signal_process(const ProcessInfo &p, int sig);
// Reaps the station's zombie children but those in `keep`.
void reap_children_but(const std::set<pid_t> &keep);

// "123 (sleep), 456 (sh)", names shown without control characters.
std::string describe(const std::vector<ProcessInfo> &processes);

} // namespace station
