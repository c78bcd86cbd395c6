/*
 * Starts a child with posix_spawnp and later collects it with waitpid. A pid from start_logged has
 * to go to exit_status_of once, or the ended child stays a zombie while its parent runs. Its -1
 * must not be passed on, because waitpid takes -1 as any child.
 */
#include "bench/perf/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char **environ;

namespace perf {

pid_t start_logged(const std::vector<std::string> &argv, const std::string &log) {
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
    // Has to follow the open of descriptor 1: the actions run in order, and stderr copies whatever
    // stdout is by then.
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace perf
