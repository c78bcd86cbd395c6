#include "station/runner/board_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace station {
namespace {

// Standard error beyond this is of no use in a record's log.
constexpr std::size_t kept_stderr = 64 * 1024;
// A line of standard output longer than this is no record; it is skipped.
constexpr std::size_t longest_line = 16 * 1024 * 1024;

struct Pipe {
    int read = -1, write = -1;
    bool open(std::string &error) {
        int fds[2];
        // Close-on-exec, so no other board's command holds this one's pipe
        // open (its end would never be seen).
        if (pipe2(fds, O_CLOEXEC) != 0) {
            error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        read = fds[0];
        write = fds[1];
        fcntl(read, F_SETFL, fcntl(read, F_GETFL) | O_NONBLOCK);
        return true;
    }
    void close_both() {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
        read = write = -1;
    }
};

} // namespace

std::unique_ptr<BoardProcess> BoardProcess::start(const std::vector<std::string> &argv,
                                                  std::string &error) {
    Pipe out, err;
    if (!out.open(error) || !err.open(error)) {
        out.close_both();
        err.close_both();
        return nullptr;
    }
    std::vector<char *> args;
    for (const auto &word : argv)
        args.push_back(const_cast<char *>(word.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);

    // A group of its own (Ctrl-C at the terminal reaches the station alone,
    // which then stops each board's group), the signals as a fresh program has
    // them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE, SIGHUP, SIGQUIT})
        sigaddset(&defaults, sig);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out.write);
    ::close(err.write);
    if (rc != 0) {
        ::close(out.read);
        ::close(err.read);
        error = "cannot run " + argv[0] + ": " + std::strerror(rc);
        return nullptr;
    }
    std::unique_ptr<BoardProcess> p(new BoardProcess);
    p->pid_ = pid;
    p->out_ = out.read;
    p->err_ = err.read;
    return p;
}

BoardProcess::~BoardProcess() {
    if (!reaped_) {
        kill_group(SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    while (waitpid(-pid_, &status, WNOHANG) > 0) {
    }
    close_stream(out_);
    close_stream(err_);
}

void BoardProcess::close_stream(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void BoardProcess::kill_group(int sig) const {
    // The group outlives its leader while anything it started is left.
    ::kill(-pid_, sig);
}

void BoardProcess::read_ready(int fd, const std::function<void(const std::string &)> &on_line) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            if (fd == out_ && !line_.empty() && !line_too_long_)
                on_line(line_);
            if (fd == out_)
                line_.clear();
            close_stream(fd == out_ ? out_ : err_);
            return;
        }
        if (fd == err_) {
            err_text_.append(buf, static_cast<std::size_t>(n));
            if (err_text_.size() > 2 * kept_stderr)
                err_text_.erase(0, err_text_.size() - kept_stderr);
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                if (line_.size() < longest_line)
                    line_ += buf[i];
                else
                    line_too_long_ = true;
                continue;
            }
            if (!line_too_long_)
                on_line(line_);
            line_.clear();
            line_too_long_ = false;
        }
    }
}

void BoardProcess::stop(Clock::time_point now, Clock::duration grace) {
    kill_group(SIGTERM);
    if (!kill_at_)
        kill_at_ = now + grace;
}

bool BoardProcess::group_left() const {
    return ::kill(-pid_, 0) == 0;
}

bool BoardProcess::advance(Clock::time_point now, Clock::duration grace) {
    // The leader, and the group's orphans that came to the station (a
    // subreaper while the batch runs): none is left a zombie in the group.
    int status = 0;
    pid_t r;
    while ((r = waitpid(-pid_, &status, WNOHANG)) > 0) {
        if (r != pid_)
            continue;
        reaped_ = true;
        if (WIFEXITED(status))
            exit_status_ = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            signal_ = WTERMSIG(status);
        // What the command left behind goes with it.
        if (group_left())
            stop(now, grace);
        give_up_at_ = (kill_at_ ? *kill_at_ : now) + grace;
    }
    if (kill_at_ && (now >= *kill_at_ || (reaped_ && !group_left()))) {
        kill_group(SIGKILL);
        kill_at_.reset();
    }
    if (reaped_ && give_up_at_ && now >= *give_up_at_) {
        // A process that left the group holds the streams: what it would
        // still write belongs to no record.
        close_stream(out_);
        close_stream(err_);
    }
    return reaped_ && !kill_at_ && out_ < 0 && err_ < 0;
}

std::optional<Clock::time_point> BoardProcess::next_deadline(Clock::time_point now) const {
    // Nothing wakes the station when the last of a group ends but its
    // leader: look again soon.
    if (kill_at_)
        return reaped_ ? std::min(*kill_at_, now + std::chrono::milliseconds(100)) : *kill_at_;
    if (reaped_ && (out_ >= 0 || err_ >= 0))
        return give_up_at_;
    return std::nullopt;
}

std::string BoardProcess::stderr_tail(std::size_t bytes) const {
    if (err_text_.size() <= bytes)
        return err_text_;
    std::size_t from = err_text_.size() - bytes;
    const auto line = err_text_.find('\n', from);
    if (line != std::string::npos && line + 1 < err_text_.size())
        from = line + 1;
    return err_text_.substr(from);
}

} // namespace station
