// The master connections of a batch's boards over ssh, and one attempt's
// life over its board's master. The station starts each master itself (no
// ControlPersist: a master an attempt left behind would be taken for what
// the attempt left running), as a child that dies with it, and ends them all
// at the batch's end. Their sockets live in a private folder of their own
// under /tmp, so that a socket's path stays short whatever the checkout.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/runner/board_process.h"
#include "station/runner/ssh.h"

namespace station {

struct Board;

class SshMasters {
  public:
    explicit SshMasters(const SshSettings &ssh) : ssh_(ssh) {}
    // Every master still up is ended; the folder is removed.
    ~SshMasters();
    SshMasters(const SshMasters &) = delete;
    SshMasters &operator=(const SshMasters &) = delete;

    enum class State { down, connecting, up };
    // Starts the board's master unless one runs or is on its way. False with
    // `error` when it cannot be started at all.
    bool connect(const Board &board, std::string &error);
    // Notices the masters that came up and those that ended.
    void advance(Clock::time_point now);
    State state(const Board &board) const;
    // Counts the board's masters that came up: another number is another
    // connection.
    unsigned generation(const Board &board) const;
    // What the board's last master that ended said (its log).
    std::string last_words(const Board &board) const;
    const SshSettings &settings() const { return ssh_; }
    std::string control_path(const Board &board);
    bool any_connecting() const;
    // The masters' processes, which the station must not reap for them.
    std::vector<pid_t> pids() const;
    // Ends every master, waiting up to `grace` for each to leave.
    void end_all(Clock::duration grace);

  private:
    struct Master {
        std::string path, log;
        std::unique_ptr<BoardProcess> process;
        State state = State::down;
        unsigned generation = 0;
        std::string last_words;
    };
    Master &master_of(const Board &board);
    bool make_folder(std::string &error);

    SshSettings ssh_;
    std::string folder_;
    std::map<std::string, Master> masters_;
};

// One attempt of a board over ssh: it waits for the board's master, runs
// the command through it, learns the command's group on the board from its
// first line, and on a stop ends that group on the board too.
class SshAttempt {
  public:
    SshAttempt(SshMasters &masters, const Board &board) : masters_(masters), board_(board) {}

    enum class Step { waiting, ready, failed };
    // Ready once the board's master is up; failed (cause() says why) when it
    // could not connect.
    Step poll(std::string &error);
    // The local argv that runs `argv` on the board over the master.
    std::vector<std::string> argv(const std::vector<std::string> &argv);
    // True for the line that names the remote group: the station's, no board's.
    bool take_line(const std::string &line);

    // Ends the command's group on the board (once): SIGTERM, SIGKILL `grace`
    // later, through the master.
    void stop(Clock::time_point now, Clock::duration grace);
    // True once nothing of the remote stop is left to do.
    bool advance(Clock::time_point now, Clock::duration grace);
    std::optional<Clock::time_point> next_deadline(Clock::time_point now) const;
    // After the command ended with `status`: true once its cause can be told.
    // A master that lost the board ends a moment after the attempts through
    // it, which end with 255 and no word.
    bool settled(std::optional<int> status, Clock::time_point now);

    // The cause and reason of an attempt that ended with `status` and
    // `messages` on its standard error, when ssh or the board's shell gives
    // one; nullopt when the board's command ended so itself.
    std::optional<std::pair<std::string, std::string>> cause(std::optional<int> status,
                                                             const std::string &messages) const;
    // Why the master could not connect, when poll() said failed, and all
    // that it said.
    std::pair<std::string, std::string> connect_cause() const;
    std::string master_words() const { return masters_.last_words(board_); }
    std::optional<pid_t> stopper_pid() const {
        return stopper_ ? std::optional<pid_t>(stopper_->pid()) : std::nullopt;
    }

  private:
    SshMasters &masters_;
    const Board &board_;
    unsigned generation_ = 0; // the master the command went through
    std::optional<pid_t> group_;
    std::unique_ptr<BoardProcess> stopper_;
    std::optional<Clock::time_point> stopper_until_, settle_until_;
    bool connect_asked_ = false, stop_asked_ = false;
};

} // namespace station
