#include "station/runner/board_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "spawn/start_child.h"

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

std::optional<std::string> find_program(const std::string &name, std::string &error) {
    auto runnable = [](const std::string &file, int &why) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            why = errno;
            return false;
        }
        if (!S_ISREG(st.st_mode) || ::access(file.c_str(), X_OK) != 0) {
            why = EACCES;
            return false;
        }
        return true;
    };
    int why = ENOENT;
    if (name.find('/') != std::string::npos) {
        if (runnable(name, why))
            return name;
        error = "cannot run " + name + ": " + std::strerror(why);
        return std::nullopt;
    }
    // As execvp: no PATH is "/bin:/usr/bin", an empty entry the current folder.
    const char *env = std::getenv("PATH");
    const std::string path = env != nullptr ? env : "/bin:/usr/bin";
    bool denied = false;
    for (std::size_t from = 0;;) {
        const auto colon = path.find(':', from);
        const std::string dir =
            path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        const std::string file = (dir.empty() ? "." : dir) + "/" + name;
        if (runnable(file, why))
            return file;
        denied = denied || why == EACCES;
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    error = denied ? "cannot run " + name + ": found in PATH but not executable"
                   : "no program " + name + " in PATH (" + path + ")";
    return std::nullopt;
}

namespace {

// A file in memory that holds `bytes`, read from its start: a command's
// standard input that never blocks the station, however much it holds or
// however little the command reads. -1 with `error` when none can be made.
int input_file(const std::string &bytes, std::string &error) {
    const int fd = memfd_create("merrow-station-input", MFD_CLOEXEC);
    if (fd < 0) {
        error = std::string("memfd_create: ") + std::strerror(errno);
        return -1;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = std::string("standard input: ") + std::strerror(errno);
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        error = std::string("standard input: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

std::unique_ptr<BoardProcess> BoardProcess::start(const std::vector<std::string> &argv,
                                                  const std::string &mark, std::string &error,
                                                  const std::string *input) {
    const auto program = find_program(argv.front(), error);
    if (!program)
        return nullptr;
    const int in = input != nullptr ? input_file(*input, error) : -1;
    if (input != nullptr && in < 0)
        return nullptr;
    // Ours until the child has its copy.
    struct Closed {
        int fd;
        ~Closed() {
            if (fd >= 0)
                ::close(fd);
        }
    } const in_owner{in};
    Pipe out, err;
    if (!out.open(error) || !err.open(error)) {
        out.close_both();
        err.close_both();
        return nullptr;
    }
    spawn::Child child;
    child.argv = argv;
    child.program = *program;
    const std::string variable = mark.substr(0, mark.find('=') + 1);
    for (char **e = environ; *e != nullptr; ++e)
        if (variable.empty() || std::strncmp(*e, variable.c_str(), variable.size()) != 0)
            child.env.emplace_back(*e);
    if (!mark.empty())
        child.env.push_back(mark);
    child.fds = {in, out.write, err.write};
    // A group of its own: Ctrl-C at the terminal reaches the station alone,
    // which then stops each board's group. Killed with the station, even by
    // SIGKILL; the signal comes when the forking thread ends, hence the
    // thread the station starts from.
    child.own_group = true;
    child.die_with_parent = true;
    child.script_by_shell = true;
    int why = 0;
    const pid_t pid = spawn::start_child(child, why);
    ::close(out.write);
    ::close(err.write);
    if (pid < 0) {
        ::close(out.read);
        ::close(err.read);
        error = "cannot run " + argv[0] + ": " + std::strerror(why);
        return nullptr;
    }
    std::unique_ptr<BoardProcess> p(new BoardProcess);
    p->pid_ = pid;
    p->mark_ = mark;
    p->out_ = out.read;
    p->err_ = err.read;
    return p;
}

BoardProcess::~BoardProcess() {
    if (!reaped_ || group_left()) {
        for (const auto &p : processes_of(pid_, mark_))
            signal_process(p, SIGKILL);
        kill_group(SIGKILL);
    }
    if (!reaped_) {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    while (waitpid(-pid_, &status, WNOHANG) > 0) {
    }
    for (const auto &p : ended_)
        waitpid(p.pid, &status, WNOHANG);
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
    // A board that writes without pause must not keep the others waiting:
    // what is left is read at the next turn.
    for (int reads = 0; reads < 16; ++reads) {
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

void BoardProcess::signal_left(int sig) const {
    for (const auto &p : ended_)
        signal_process(p, sig);
}

void BoardProcess::stop(Clock::time_point now, Clock::duration grace) {
    kill_group(SIGTERM);
    signal_left(SIGTERM);
    if (!kill_at_ || now + grace < *kill_at_)
        kill_at_ = now + grace;
}

bool BoardProcess::group_left() const {
    if (::kill(-pid_, 0) == 0)
        return true;
    for (const auto &p : ended_)
        if (still_running(p))
            return true;
    return false;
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
        // What the command left behind goes with it, in its group or out
        // of it.
        ended_ = processes_of(pid_, mark_);
        if (!ended_.empty() || group_left())
            stop(now, grace);
        give_up_at_ = (kill_at_ ? *kill_at_ : now) + grace;
    }
    // Those that left the group came to the station, a subreaper.
    for (const auto &p : ended_)
        waitpid(p.pid, &status, WNOHANG);
    if (kill_at_ && (now >= *kill_at_ || (reaped_ && !group_left()))) {
        kill_group(SIGKILL);
        if (reaped_) {
            // Started while the others were being stopped.
            for (auto &p : processes_of(pid_, mark_))
                if (std::none_of(ended_.begin(), ended_.end(),
                                 [&](const ProcessInfo &e) { return e.pid == p.pid; }))
                    ended_.push_back(std::move(p));
        }
        signal_left(SIGKILL);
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
