#include "spawn/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace spawn {
namespace {

// A C array of pointers into `words`, ended by a null.
std::vector<char *> c_array(std::vector<std::string> &words) {
    std::vector<char *> array;
    array.reserve(words.size() + 1);
    for (std::string &w : words)
        array.push_back(w.data());
    array.push_back(nullptr);
    return array;
}

} // namespace

std::optional<Output> run_program(const std::vector<std::string> &argv, const RunOptions &options) {
    // Looked at first: under user-mode emulation (qemu-aarch64) a failed exec
    // comes back as the child's exit status 127, not as posix_spawn's error.
    if (argv.empty() || access(argv[0].c_str(), X_OK) != 0)
        return std::nullopt;
    std::array<int, 2> pipe_fds{};
    if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The caller may ignore SIGPIPE or block signals; the child starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t every;
    sigemptyset(&none);
    sigfillset(&every);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &every);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words = argv;
    std::vector<std::string> env = options.env;
    const std::vector<char *> args = c_array(words);
    const std::vector<char *> envp = c_array(env);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        return std::nullopt;
    }

    Output out;
    bool too_much = false;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t n = read(pipe_fds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.text.append(chunk.data(), static_cast<std::size_t>(n));
        if (out.text.size() > options.most) {
            too_much = true;
            break;
        }
    }
    // Closing first ends a child that would go on writing (SIGPIPE).
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::nullopt;
    if (too_much || !WIFEXITED(status))
        return std::nullopt;
    out.status = WEXITSTATUS(status);
    return out;
}

} // namespace spawn
