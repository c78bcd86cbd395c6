/*
 * Starts programs with their output sent to a log and reports how they ended, how long they ran
 * and how much CPU they used. A measured run spawns the program, waits for its end without reaping
 * it, reads its times from /proc, and only then collects the exit status. That order matters,
 * since the /proc entry goes once the process is reaped.
 */
#include "bench/perf/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

extern char **environ;

namespace perf {

pid_t start_logged(const std::vector<std::string> &argv, const std::string &log) {
    // posix_spawnp takes non-const char pointers, so they point into this copy, which must stay
    // unchanged until the spawn returns.
    std::vector<std::string> args = argv;
    std::vector<char *> argp;
    for (auto &s : args) {
        argp.push_back(s.data());
    }
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Actions run in the order added: descriptor 1 must already be the log when 2 is made its
    // duplicate.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
}

int exit_status_of(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 127;
        }
    }
    // A program killed by signal 9 gives 137, as in a shell.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Fields 14 and 15 (own user and system time) and 16 and 17 (the children
// waited for) of /proc/PID/stat, in milliseconds.
bool cpu_of(pid_t pid, double &own_ms, double &children_ms) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself hold spaces and parentheses, so only the last one ends it.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) {
        f.push_back(w);
    }
    // Fields counted from 3 (the state) after the command's name.
    if (f.size() < 15) {
        return false;
    }
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    // Index is field number minus 3, so field 14 is f[11]. At 100 ticks a second, 25 ticks make
    // 250 ms.
    own_ms = (std::stod(f[11]) + std::stod(f[12])) * tick_ms;
    children_ms = (std::stod(f[13]) + std::stod(f[14])) * tick_ms;
    return true;
}

} // namespace

Measured run_measured(const std::vector<std::string> &argv, const std::string &log) {
    Measured m;
    const double start = now_s();
    const pid_t pid = start_logged(argv, log);
    if (pid < 0) {
        return m;
    }
    siginfo_t info{};
    // WNOWAIT leaves the zombie in place for cpu_of and for the waitpid in exit_status_of.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    m.wall_s = now_s() - start;
    if (!cpu_of(pid, m.own_cpu_ms, m.children_cpu_ms)) {
        m.own_cpu_ms = -1;
    }
    m.status = exit_status_of(pid);
    return m;
}

} // namespace perf
