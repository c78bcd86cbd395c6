#include "spawn/run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "spawn/start_child.h"

namespace spawn {

std::optional<Output> run_program(const std::vector<std::string> &argv, const RunOptions &options) {
    // Looked at first: under user-mode emulation (qemu-aarch64) a failed exec
    // comes back as the child's exit status 127, not as the exec's errno.
    if (argv.empty() || access(argv[0].c_str(), X_OK) != 0)
        return std::nullopt;
    std::array<int, 2> pipe_fds{};
    if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0)
        return std::nullopt;
    Child child;
    child.argv = argv;
    child.env = options.env;
    child.fds = {-1, pipe_fds[1], -1};
    int error = 0;
    const pid_t pid = start_child(child, error);
    close(pipe_fds[1]);
    if (pid < 0) {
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
