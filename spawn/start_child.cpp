#include "spawn/start_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Made before the fork: the child may not allocate.
struct Prepared {
    std::string program;
    std::vector<std::string> words, env;
    std::vector<char *> args, envp, shell_args;
    pid_t parent = -1;
    long open_max = 1024;
};

[[noreturn]] void fail(int report) {
    const int why = errno;
    [[maybe_unused]] const ssize_t n = ::write(report, &why, sizeof why);
    _exit(127);
}

// Every descriptor from `from` on but `keep`.
void close_from(int from, int keep, long open_max) {
    const bool ranges = (keep <= from || ::close_range(from, keep - 1, 0) == 0) &&
                        ::close_range(keep + 1, ~0U, 0) == 0;
    if (ranges)
        return;
    // A kernel without close_range.
    for (long fd = from; fd < open_max; ++fd)
        if (fd != keep)
            ::close(static_cast<int>(fd));
}

// The child's side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void become(const Child &child, const Prepared &p, int report) {
    if (child.die_with_parent) {
        // Asked before the check: a parent gone in between is seen either way.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != p.parent)
            _exit(127);
    }
    if (report < 3 && (report = fcntl(report, F_DUPFD_CLOEXEC, 3)) < 0)
        _exit(127);
    if (child.own_group && setpgid(0, 0) != 0)
        fail(report);
    // The caller's handlers and ignored signals are not the program's.
    // Signals stay blocked until then, so no handler of the caller runs here.
    struct sigaction fresh {};
    fresh.sa_handler = SIG_DFL;
    sigemptyset(&fresh.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &fresh, nullptr); // refused for SIGKILL, SIGSTOP and the C library's own
    // Each source out of 0 to 2 first, so that no dup2 overwrites another's.
    int source[3];
    for (int i = 0; i < 3; ++i) {
        source[i] = child.fds[i] >= 0
                        ? child.fds[i]
                        : ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (source[i] < 0)
            fail(report);
        if (source[i] < 3 && source[i] != i &&
            (source[i] = fcntl(source[i], F_DUPFD_CLOEXEC, 3)) < 0)
            fail(report);
    }
    for (int i = 0; i < 3; ++i) {
        // One already in place keeps its close-on-exec unless cleared.
        const bool ok = source[i] == i ? fcntl(i, F_SETFD, 0) == 0 : dup2(source[i], i) == i;
        if (!ok)
            fail(report);
    }
    close_from(3, report, p.open_max);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(p.program.c_str(), p.args.data(), p.envp.data());
    if (errno == ENOEXEC && child.script_by_shell)
        execve(p.shell_args[0], p.shell_args.data(), p.envp.data());
    fail(report);
}

} // namespace

pid_t start_child(const Child &child, int &error) {
    if (child.argv.empty()) {
        error = EINVAL;
        return -1;
    }
    Prepared p;
    p.program = child.program.empty() ? child.argv[0] : child.program;
    p.words = child.argv;
    p.env = child.env;
    p.args = c_array(p.words);
    p.envp = c_array(p.env);
    static char shell[] = "/bin/sh";
    p.shell_args = {shell, p.program.data()};
    p.shell_args.insert(p.shell_args.end(), p.args.begin() + 1, p.args.end());
    p.parent = getpid();
    if (const long most = sysconf(_SC_OPEN_MAX); most > 0)
        p.open_max = most;

    // The child tells why its exec failed; the pipe closes when it succeeds.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    sigset_t every, old;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &old);
    const pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        become(child, p, report[1]);
    }
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        error = fork_error;
        return -1;
    }
    if (child.own_group)
        setpgid(pid, pid); // either of us may get there first
    int why = 0;
    ssize_t n;
    while ((n = ::read(report[0], &why, sizeof why)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n != static_cast<ssize_t>(sizeof why) || why == 0)
        return pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = why;
    return -1;
}

} // namespace spawn
