// One board's command: a child in a process group of its own, so that
// stopping it stops everything it started; its standard output read line by
// line and its standard error kept, both without ever blocking the station.
// What it starts outside its group (a daemon in a session of its own) is
// found by the mark in its environment and ended with the attempt.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/runner/processes.h"

namespace station {

using Clock = std::chrono::steady_clock;

// The file execvp would run for `name`: itself when it holds a '/', else the
// first executable file of that name in PATH. nullopt with `error` when
// there is none.
std::optional<std::string> find_program(const std::string &name, std::string &error);

class BoardProcess {
  public:
    // Runs argv[0] (a path, or a name looked up in PATH) without a shell,
    // standard input `input` then its end (/dev/null without one), `mark`
    // added to its environment (none when empty: a process of the station's
    // own, known by its group). nullptr with `error` when it cannot be run.
    // The command is killed when the thread that calls this ends: call it
    // from one that lasts as long as the station.
    static std::unique_ptr<BoardProcess> start(const std::vector<std::string> &argv,
                                               const std::string &mark, std::string &error,
                                               const std::string *input = nullptr);
    // A command still running is killed with its group and reaped.
    ~BoardProcess();
    BoardProcess(const BoardProcess &) = delete;
    BoardProcess &operator=(const BoardProcess &) = delete;

    pid_t pid() const { return pid_; }
    // The streams still open (-1 once at their end), for poll().
    int out_fd() const { return out_; }
    int err_fd() const { return err_; }

    // Reads what `fd` holds now; each whole line of standard output goes to
    // `on_line` without its newline.
    void read_ready(int fd, const std::function<void(const std::string &)> &on_line);

    // SIGTERM to the whole group now, SIGKILL to what is left `grace` later
    // (or sooner, if an earlier stop said so).
    void stop(Clock::time_point now, Clock::duration grace);

    // Reaps the command and carries on stopping: once the command has ended,
    // whatever it left in its group is stopped as well, and streams a
    // stray process still holds are given up after the grace. True when the
    // command has ended and its streams are done.
    bool advance(Clock::time_point now, Clock::duration grace);
    // When advance() next has something to do (a SIGKILL, a look whether the
    // group has gone, giving up the streams), if anything.
    std::optional<Clock::time_point> next_deadline(Clock::time_point now) const;

    // The command's end: an exit status, or the signal that killed it.
    std::optional<int> exit_status() const { return exit_status_; }
    std::optional<int> signal() const { return signal_; }
    // The last `bytes` of standard error, from a line's start where one is.
    std::string stderr_tail(std::size_t bytes) const;
    // What the command left running when it ended, and was ended with it.
    const std::vector<ProcessInfo> &left_behind() const { return ended_; }

  private:
    BoardProcess() = default;
    void close_stream(int &fd);
    void kill_group(int sig) const;
    // True while any process of the group, or one the command left outside
    // it, is running.
    bool group_left() const;
    void signal_left(int sig) const;

    pid_t pid_ = -1;
    std::string mark_;
    // Found when the command ended; those still running get its signals.
    std::vector<ProcessInfo> ended_;
    int out_ = -1, err_ = -1;
    bool reaped_ = false;
    std::optional<int> exit_status_, signal_;
    std::string line_, err_text_;
    bool line_too_long_ = false;
    std::optional<Clock::time_point> kill_at_, give_up_at_;
};

} // namespace station
