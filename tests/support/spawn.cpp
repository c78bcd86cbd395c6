/*
 * Starts a child program with three pipes in place of its standard streams and gathers its output
 * and errors as text. Reading goes through pump(), which moves whatever has arrived into two
 * growing strings; wait_for() and read_line() search the output string and call pump() until they
 * find what they need. finish() closes the input, reaps the child and returns both strings whole,
 * including lines already handed out. The destructor kills and reaps a child that was never
 * finished, then closes the remaining pipes.
 */
#include "tests/support/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace board {

namespace {

double monotonic_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Death by SIGKILL (9) gives 137, while an exit code passes through unchanged.
int status_of(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

} // namespace

Spawned::Spawned(const std::vector<std::string> &argv, const Env &env) {
    // A write to a child that has gone must fail with EPIPE, not end the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec drops the original pipe ends at exec, while the dup2 copies stay open. A child
    // holding the write end of its own input would never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return;
    }
    fflush(stdout);
    pid_ = fork();
    if (pid_ == 0) {
        // An ignored signal stays ignored across exec, so the default is restored for the child.
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held these write ends, its reads would never see the child's output end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

Spawned::~Spawned() {
    if (pid_ > 0 && !finished_) {
        kill(pid_, SIGKILL);
        finish();
    }
    if (in_ >= 0)
        close(in_);
    if (out_ >= 0)
        close(out_);
    if (err_ >= 0)
        close(err_);
}

void Spawned::write_input(const std::string &text) {
    if (in_ < 0)
        return;
    ssize_t n = write(in_, text.data(), text.size());
    if (n != static_cast<ssize_t>(text.size()) && !(n < 0 && errno == EPIPE))
        ADD_FAILURE() << "write to the child: " << strerror(errno);
}

// The search covers all output since the start, including lines read_line() has already returned.
bool Spawned::wait_for(const std::string &text, double seconds) {
    const double deadline = monotonic_now() + seconds;
    while (out_text_.find(text) == std::string::npos) {
        if (monotonic_now() > deadline || (!pump(100) && out_ < 0))
            return false;
    }
    return true;
}

std::string Spawned::read_line() {
    size_t newline;
    while ((newline = out_text_.find('\n', line_start_)) == std::string::npos)
        if (!pump(120000)) {
            ADD_FAILURE() << "no line from the child within 120 s; its output so far:\n"
                          << out_text_ << "\nits errors:\n"
                          << err_text_;
            return "";
        }
    std::string line = out_text_.substr(line_start_, newline - line_start_);
    line_start_ = newline + 1;
    return line;
}

Result Spawned::finish(double deadline_s) {
    // Set before reaping, so that the destructor doesn't signal a pid the kernel may have reused.
    finished_ = true;
    if (in_ >= 0)
        close(in_);
    in_ = -1;
    Result result;
    if (pid_ <= 0)
        return result;
    const double deadline = monotonic_now() + deadline_s;
    int wait_status = 0;
    pid_t done;
    while ((done = waitpid(pid_, &wait_status, WNOHANG)) == 0) {
        if (monotonic_now() > deadline) {
            ADD_FAILURE() << "the child did not end within " << deadline_s << " s; killed";
            kill(pid_, SIGKILL);
            done = waitpid(pid_, &wait_status, 0);
            break;
        }
        // Draining while waiting keeps a child with much output from blocking on a full pipe and
        // never exiting.
        pump(100);
    }
    // What the child wrote before it ended is in the pipes by now.
    while (pump(0)) {
    }
    if (done == pid_)
        result.status = status_of(wait_status);
    result.out = out_text_;
    result.err = err_text_;
    return result;
}

// Reads what is there on either pipe; false when both have ended or nothing
// came within the wait.
bool Spawned::pump(int timeout_ms) {
    // poll skips negative descriptors, so a closed pipe needs no special case.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0)
        return false;
    int ready = poll(fds, 2, timeout_ms);
    if (ready <= 0)
        return ready < 0 && errno == EINTR;
    for (int i = 0; i < 2; ++i) {
        // A hang-up without data also sets revents; the read then returns 0 and the pipe is
        // closed.
        if (fds[i].revents == 0)
            continue;
        int &fd = i == 0 ? out_ : err_;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) {
            close(fd);
            fd = -1;
        }
    }
    return true;
}

} // namespace board
