// Programs the benchmark's drivers start: no standard input, both output
// streams into a log file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace perf {

// Starts argv (the program looked up on the command path) with its output
// appended to `log`; its process id, or -1 when it could not be started.
pid_t start_logged(const std::vector<std::string> &argv, const std::string &log);

// Waits for the process and reaps it: its exit status, 128 + the signal that
// killed it.
int exit_status_of(pid_t pid);

struct Measured {
    double wall_s = 0;
    double own_cpu_ms = -1;     // the program's own threads; -1 when unread
    double children_cpu_ms = 0; // what it started and waited for
    int status = -1;
};
// Runs argv as start_logged does and waits for it; its CPU time is read while
// it is a zombie, before it is reaped, so that what it started is kept apart
// from its own.
Measured run_measured(const std::vector<std::string> &argv, const std::string &log);

} // namespace perf
