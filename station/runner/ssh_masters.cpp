/*
 * Keeps one ssh master process per board and carries single attempts over it. Connecting only
 * starts a master; the masters' advance must then be called again and again to drain its pipes,
 * see its socket appear and notice its end. An attempt polls until its master is up, runs its
 * command over the control path, learns the remote group from the output, and stops that group
 * through a second ssh. A generation number, raised each time a master comes up, lets an attempt
 * tell that the master it began with has been replaced.
 */
#include "station/runner/ssh_masters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "station/runner/config.h"

namespace station {
namespace {

// A master's log beyond this says nothing more about why it ended.
constexpr std::size_t kept_log = std::size_t{16} * 1024;

// A file that cannot be opened gives an empty string, so a missing log is simply no words.
std::string tail_of_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > kept_log)
        text.erase(0, text.size() - kept_log);
    return text;
}

// lstat does not follow links, so a symbolic link at the path does not count as the master's
// socket.
bool is_socket(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void ignore(const std::string & /*line*/) {}

// Reads what a process of the station's own wrote, so it never blocks on a
// full pipe; none of it is a board's.
void drain(BoardProcess &p) {
    for (int fd : {p.out_fd(), p.err_fd()})
        if (fd >= 0)
            p.read_ready(fd, ignore);
}

} // namespace

SshMasters::~SshMasters() {
    // The masters end before their folder goes, since it holds their sockets and logs. The
    // error_code form keeps a failed removal from throwing out of the destructor.
    end_all(std::chrono::seconds(1));
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

bool SshMasters::make_folder(std::string &error) {
    if (!folder_.empty())
        return true;
    // Not TMPDIR: a socket's path must stay short. mkdtemp makes it 0700.
    std::string templ = "/tmp/merrow-ssh-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so templ holds the real path
    // afterwards.
    if (mkdtemp(templ.data()) == nullptr) {
        error =
            std::string("cannot make a folder for the ssh connections: ") + std::strerror(errno);
        return false;
    }
    folder_ = templ;
    return true;
}

// Paths are built once, when a board is first seen, so make_folder must have succeeded before:
// with folder_ empty the first board would get "/1" for good. The number is the map's size after
// the insertion, 1 for the first board and 2 for the second, which stays unique only while no
// entry is removed.
SshMasters::Master &SshMasters::master_of(const Board &board) {
    auto [it, fresh] = masters_.try_emplace(board.id);
    if (fresh) {
        const std::string n = std::to_string(masters_.size());
        it->second.path = folder_ + "/" + n;
        it->second.log = folder_ + "/" + n + ".log";
    }
    return it->second;
}

std::string SshMasters::control_path(const Board &board) {
    return master_of(board).path;
}

// True means a master is up or on its way, not that the board has answered; a board whose master
// is connecting or up gets no second one.
bool SshMasters::connect(const Board &board, std::string &error) {
    if (!make_folder(error))
        return false;
    Master &m = master_of(board);
    if (m.state != State::down)
        return true;
    // A fresh log for this master: its words alone say why it ended.
    const int fd = ::open(m.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The open only creates or empties the log; ssh opens it again by name. The unlink below it
    // matters too: advance would take a socket left by an earlier master for the new one's and
    // call it up too soon.
    if (fd >= 0)
        ::close(fd);
    ::unlink(m.path.c_str());
    m.process = BoardProcess::start(master_argv(ssh_, board, m.path, m.log), "", error);
    if (!m.process)
        return false;
    m.state = State::connecting;
    return true;
}

void SshMasters::advance(Clock::time_point now) {
    for (auto &[id, m] : masters_) {
        if (!m.process)
            continue;
        drain(*m.process);
        // The last words are gathered before the reset, which drops the process and its standard
        // error with it.
        if (m.process->advance(now, std::chrono::seconds(1))) {
            m.last_words = tail_of_file(m.log) + m.process->stderr_tail(kept_log);
            m.process.reset();
            m.state = State::down;
            continue;
        }
        // The socket is there once the board has let the station in.
        if (m.state == State::connecting && is_socket(m.path)) {
            // The generation is 1 after the first connection and 2 after a reconnection; 0 means
            // the board's master was never up.
            m.state = State::up;
            ++m.generation;
        }
    }
}

SshMasters::State SshMasters::state(const Board &board) const {
    // Looks up without adding an entry, so asking about an unknown board does not fix its paths as
    // master_of would.
    const auto it = masters_.find(board.id);
    return it == masters_.end() ? State::down : it->second.state;
}

unsigned SshMasters::generation(const Board &board) const {
    const auto it = masters_.find(board.id);
    return it == masters_.end() ? 0 : it->second.generation;
}

std::string SshMasters::last_words(const Board &board) const {
    const auto it = masters_.find(board.id);
    return it == masters_.end() ? "" : it->second.last_words;
}

bool SshMasters::any_connecting() const {
    for (const auto &[id, m] : masters_)
        if (m.state == State::connecting)
            return true;
    return false;
}

std::vector<pid_t> SshMasters::pids() const {
    std::vector<pid_t> list;
    for (const auto &[id, m] : masters_)
        if (m.process)
            list.push_back(m.process->pid());
    return list;
}

// All masters are told to stop before any is waited for, so their graces run side by side: a grace
// of one second bounds the wait loop at about two, however many boards there are.
void SshMasters::end_all(Clock::duration grace) {
    auto now = Clock::now();
    for (auto &[id, m] : masters_)
        if (m.process)
            m.process->stop(now, grace);
    const auto until = now + grace + std::chrono::seconds(1);
    for (bool left = true; left && now < until; now = Clock::now()) {
        left = false;
        for (auto &[id, m] : masters_) {
            if (!m.process)
                continue;
            drain(*m.process);
            if (m.process->advance(now, grace)) {
                m.process.reset();
                m.state = State::down;
            } else {
                left = true;
            }
        }
        if (left)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What is left is killed with its group as it goes.
    for (auto &[id, m] : masters_) {
        m.process.reset();
        m.state = State::down;
    }
}

// The first call on a down master starts it and returns waiting, later calls follow its state, and
// a master found down again means failed, so an attempt asks for a connection only once. With a
// master already up, the first call is ready at once. error is written only when the start itself
// fails; otherwise connect_cause gives the reason.
SshAttempt::Step SshAttempt::poll(std::string &error) {
    switch (masters_.state(board_)) {
    case SshMasters::State::up:
        generation_ = masters_.generation(board_);
        return Step::ready;
    case SshMasters::State::connecting:
        return Step::waiting;
    case SshMasters::State::down:
        break;
    }
    // Down after this attempt asked for it: it could not connect.
    if (connect_asked_)
        return Step::failed;
    connect_asked_ = true;
    if (!masters_.connect(board_, error))
        return Step::failed;
    return Step::waiting;
}

std::vector<std::string> SshAttempt::argv(const std::vector<std::string> &argv) {
    return attempt_argv(masters_.settings(), board_, masters_.control_path(board_), argv);
}

// True only for the line that named the group. Once the group is known, a later line of the same
// form is ordinary output and cannot change which group is stopped.
bool SshAttempt::take_line(const std::string &line) {
    if (group_)
        return false;
    group_ = remote_group_of(line);
    return group_.has_value();
}

void SshAttempt::stop(Clock::time_point now, Clock::duration grace) {
    // Without a group there is nothing to signal, and stop_asked_ stays unset, so a later call can
    // still stop the attempt once its group line has come.
    if (stop_asked_ || !group_)
        return;
    stop_asked_ = true;
    // Whole seconds, rounded down: 2500 ms gives 2, and 500 ms gives 0, where SIGKILL follows
    // SIGTERM at once.
    const int grace_s =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(grace).count());
    std::string error;
    stopper_ = BoardProcess::start(
        stop_argv(masters_.settings(), board_, masters_.control_path(board_), *group_, grace_s), "",
        error);
    // A stop that cannot reach the board is given up after its own connect.
    stopper_until_ = now + grace + std::chrono::seconds(masters_.settings().connect_timeout_s + 2);
}

bool SshAttempt::advance(Clock::time_point now, Clock::duration grace) {
    if (!stopper_)
        return true;
    drain(*stopper_);
    // Past its limit the stopping ssh is itself stopped; clearing the limit makes that happen
    // once, and later calls only wait for it to end.
    if (stopper_until_ && now >= *stopper_until_) {
        stopper_->stop(now, grace);
        stopper_until_.reset();
    }
    if (stopper_->advance(now, grace)) {
        stopper_.reset();
        return true;
    }
    return false;
}

std::optional<Clock::time_point> SshAttempt::next_deadline(Clock::time_point now) const {
    if (!stopper_ && !settle_until_)
        return std::nullopt;
    // Nothing wakes the batch when the stop's ssh or a master ends: look
    // again soon.
    return now + std::chrono::milliseconds(50);
}

// An attempt's ssh can end with 255 before its master is seen to be gone. While that master still
// looks up, this holds the verdict back for at most a second, giving advance time to notice: a 255
// first seen at 10 s settles at 11 s, or as soon as the master goes down. Other statuses settle at
// once.
bool SshAttempt::settled(std::optional<int> status, Clock::time_point now) {
    if (status != 255 || masters_.state(board_) != SshMasters::State::up ||
        masters_.generation(board_) != generation_)
        return true;
    if (!settle_until_)
        settle_until_ = now + std::chrono::seconds(1);
    return now >= *settle_until_;
}

// nullopt means the end is not put down to ssh or a missing command, so the status is the
// command's own.
std::optional<std::pair<std::string, std::string>>
SshAttempt::cause(std::optional<int> status, const std::string &messages) const {
    if (!status)
        return std::nullopt;
    const std::string target = ssh_target(board_);
    if (*status == 127) {
        const std::string why = ssh_reason(messages);
        return std::pair<std::string, std::string>{"command-not-found",
                                                   "the board " + target + " has no such command" +
                                                       (why.empty() ? "" : ": " + why)};
    }
    if (*status != 255)
        return std::nullopt;
    // A master that is up but of another generation counts as gone too, since the one this attempt
    // ran over has ended.
    const bool master_gone = masters_.state(board_) != SshMasters::State::up ||
                             masters_.generation(board_) != generation_;
    const std::string words = messages + (master_gone ? "\n" + masters_.last_words(board_) : "");
    std::string c = ssh_cause(words);
    // The command's own status 255 says no ssh message and leaves the
    // master up.
    if (c == "ssh-failed" && group_ && !master_gone)
        return std::nullopt;
    // Once the group line has come or the master was lost, the board had already let the station
    // in, so words like "timed out" no longer mean "board-unreachable".
    if (group_ || master_gone)
        c = "connection-lost";
    const std::string why = ssh_reason(words);
    return std::pair<std::string, std::string>{
        c, "ssh to " + target + ": " + (why.empty() ? "ended with status 255" : why)};
}

// Rests on what advance kept when the master ended. With no words the cause is "ssh-failed" and
// the text ends in "could not connect".
std::pair<std::string, std::string> SshAttempt::connect_cause() const {
    const std::string words = masters_.last_words(board_);
    const std::string why = ssh_reason(words);
    return {ssh_cause(words),
            "ssh to " + ssh_target(board_) + ": " + (why.empty() ? "could not connect" : why)};
}

} // namespace station
