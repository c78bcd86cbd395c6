/*
 * Runs the boards' commands side by side, up to the station's limit, and hands one record per
 * attempt to `keep` and the view. Batch is a single-threaded loop: start_next moves a board from
 * pending_ to running_, turn() polls output, signals and deadlines, and finish() settles an
 * attempt and may queue another. Lines go through on_line to take or refuse, which note in the
 * Slot what finish() later judges. Signals arrive as bytes on a pipe, so that the handler touches
 * no batch state. The ssh masters are ended only after the last attempt.
 */
#include "station/runner/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>
#include <system_error>

#include "morve_host/limits.h"
#include "record/run_id.h"
#include "record/sha256.h"
#include "station/runner/processes.h"
#include "station/runner/record.h"
#include "station/runner/run_file.h"
#include "station/runner/ssh_masters.h"

namespace station {
namespace {

using nlohmann::json;

// The end of a command's error output that goes into its record's log.
constexpr std::size_t log_bytes = 4000;

// Signals become bytes on a pipe the batch polls with the boards' streams.
int wake_write = -1;

// Runs between any two instructions, so it does only what a signal handler may: one write(). The
// pipe does not block, so a full one drops the byte instead of hanging the station. errno is put
// back because the code interrupted may be about to read it.
extern "C" void on_signal(int sig) {
    const int saved = errno;
    const char c = sig == SIGINT ? 'I' : sig == SIGTERM ? 'T' : sig == SIGHUP ? 'H' : 'C';
    [[maybe_unused]] const ssize_t n = ::write(wake_write, &c, 1);
    errno = saved;
}

// Owns the process-wide signal setup for the life of a batch. Its handler writes to the one global
// wake_write, so two of these must not live at the same time.
class Signals {
  public:
    Signals() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe");
        read_ = fds[0];
        // Set before the handlers are installed, so that the first signal already finds the pipe.
        wake_write = fds[1];
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sigemptyset(&sa.sa_mask);
        // SA_NOCLDSTOP keeps SIGCHLD to children that end; one merely stopped by job control does
        // not wake the batch.
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
        // The operator's terminal closing is a stop like any other.
        sigaction(SIGHUP, &sa, &old_hup_);
        sigaction(SIGCHLD, &sa, &old_chld_);
        // A reader of our output that goes away must not end the station
        // with its boards still running.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old_pipe_);
        // What a board's command leaves behind when it ends comes to the
        // station, which reaps it: its group is then seen to be empty.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~Signals() {
        // The old handlers come back before the pipe is closed; the other way round, a late signal
        // would write to a closed descriptor, or to one reused by then.
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
        sigaction(SIGHUP, &old_hup_, nullptr);
        sigaction(SIGCHLD, &old_chld_, nullptr);
        sigaction(SIGPIPE, &old_pipe_, nullptr);
        ::close(wake_write);
        wake_write = -1;
        ::close(read_);
    }
    Signals(const Signals &) = delete;
    Signals &operator=(const Signals &) = delete;

    int fd() const { return read_; }
    // The stop signal received since the last call, if any ("SIGINT").
    std::string drain() {
        char buf[64];
        std::string stop;
        ssize_t n;
        // Reads until the pipe is empty, which a non-blocking read reports as an error. 'C' bytes
        // only wake the poll, and of several stops the last counts: "ICT" gives "SIGTERM".
        while ((n = ::read(read_, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] == 'I' || buf[i] == 'T' || buf[i] == 'H')
                    stop = buf[i] == 'I' ? "SIGINT" : buf[i] == 'T' ? "SIGTERM" : "SIGHUP";
        return stop;
    }

  private:
    int read_ = -1;
    struct sigaction old_int_ {
    }, old_term_{}, old_hup_{}, old_chld_{}, old_pipe_{};
};

// One attempt, from start_next to finish(). What happens on the way is only noted here; finish()
// and station_record() weigh it once at the end. A local attempt has its process before it enters
// running_, while one over ssh may sit there without one.
struct Slot {
    const Board *board = nullptr;
    int attempt = 1;
    std::unique_ptr<BoardProcess> process;
    std::string start_error; // the command could not be run
    // Over ssh: the attempt waits for its board's master first (no process
    // yet), and its ssh's cause, if it gives one.
    std::unique_ptr<SshAttempt> ssh;
    std::vector<std::string> remote_argv;
    std::string ssh_cause, ssh_why;
    // The deadline is on the steady time of Clock; wall_start is kept apart for the record, which
    // needs a date.
    Clock::time_point started, deadline;
    WallClock::time_point wall_start;
    bool timed_out = false;
    std::string stopped_by; // "SIGINT" when aborted
    std::string run_id;     // the one handed to the command
    std::optional<json> record;
    int records = 0; // lines that claimed to be a record
    // A record that cannot be kept as the attempt's: its cause and why.
    std::string refused, refused_why;
};

class Batch {
  public:
    Batch(const StationFile &file, View &view, const Keep &keep, const BatchOptions &options)
        : file_(file), view_(view), options_(options), run_file_(options.run_dir), keep_(keep) {
        // Limits handed in by the options win over reading the file. Either way the content is
        // held in memory, so the bytes given to commands and the digest records are checked
        // against stay the same, even if the file changes during the batch.
        if (file.limits) {
            limits_ = options.limits;
            if (!limits_) {
                std::string error;
                auto read = morve_host::read_limits(*file.limits, error);
                // Limits that cannot be read end the batch here, before a board is started.
                if (!read)
                    throw std::runtime_error(error);
                limits_ = std::move(read->content);
            }
            limits_sha256_ = rec::sha256_hex(*limits_);
        }
        release_ = {file.plugin_build_id, file.plugin_package_version, file.host_version};
        result_.tally.boards = file.boards.size();
        for (const auto &board : file.boards) {
            // pending_ points into file.boards, so the station file must outlive the batch and its
            // list must not change meanwhile.
            pending_.emplace_back(&board, 1);
            if (board.over_ssh() && !masters_ && file.ssh)
                masters_ = std::make_unique<SshMasters>(*file.ssh);
        }
    }

    BatchResult run() {
        // Both queues are looked at again on each round, since finish() may put a board back into
        // pending_ and start_next may end an attempt without adding to running_. That second case
        // is why turn() is skipped when nothing runs.
        while (!pending_.empty() || !running_.empty()) {
            while (result_.stopped == false && running_.size() < parallel() && !pending_.empty())
                start_next();
            if (!running_.empty())
                turn();
        }
        if (masters_)
            masters_->end_all(options_.kill_grace);
        view_.end(result_.tally);
        settle();
        return result_;
    }

  private:
    std::size_t parallel() const { return static_cast<std::size_t>(file_.parallel); }
    double timeout_of(const Board &board) const {
        return board.timeout_s.value_or(file_.timeout_s);
    }

    void start_next() {
        // Copied out, since pop_front destroys the pair.
        auto [board, attempt] = pending_.front();
        pending_.pop_front();
        auto slot = std::make_unique<Slot>();
        slot->board = board;
        slot->attempt = attempt;
        slot->started = Clock::now();
        slot->wall_start = WallClock::now();
        // Counted from here, so the time an attempt over ssh waits for its master is part of its
        // time-out.
        slot->deadline = slot->started + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_of(*board)));
        view_.started(board->id, attempt, slot->started);
        std::string error;
        slot->run_id = rec::new_run_id();
        // The new run id goes to the command here and is used again for a record the station makes
        // itself. Without a command, `error` becomes the attempt's start_error below.
        const auto argv = expand_command(file_, *board, error, {slot->run_id, attempt});
        if (argv && masters_ && board->over_ssh()) {
            slot->ssh = std::make_unique<SshAttempt>(*masters_, *board);
            slot->remote_argv = *argv;
            // Asked at once, because the master may be up already from an earlier attempt; if it
            // failed, the attempt ends without entering running_.
            if (!connected(*slot)) {
                finish(*slot);
                return;
            }
            running_.push_back(std::move(slot));
            return;
        }
        if (argv)
            slot->process = BoardProcess::start(*argv, attempt_mark(self_, self_start_, ++serial_),
                                                error, file_.limits_on_stdin ? &*limits_ : nullptr);
        if (slot->process) {
            // The start time is 0 when the process can no longer be read from /proc; the pid is
            // noted all the same.
            const auto seen = process_info(slot->process->pid());
            run_file_.started(slot->process->pid(), seen ? seen->start : 0, board->id);
        }
        if (!slot->process) {
            slot->start_error = error;
            finish(*slot);
            return;
        }
        running_.push_back(std::move(slot));
    }

    // Starts the command of an attempt over ssh once its board's master is
    // up. False when the attempt is over: no master, or no command.
    bool connected(Slot &slot) {
        // True here means that the attempt goes on, whether its command runs or it still waits. So
        // a caller must look at slot.process to know which.
        if (slot.process)
            return true;
        std::string error;
        switch (slot.ssh->poll(error)) {
        case SshAttempt::Step::waiting:
            return true;
        case SshAttempt::Step::failed:
            // An empty error means that the connection failed, and ssh is asked for the cause.
            // With a text, the attempt could not be run and ends as command-failed.
            if (error.empty())
                std::tie(slot.ssh_cause, slot.ssh_why) = slot.ssh->connect_cause();
            else
                slot.start_error = error;
            return false;
        case SshAttempt::Step::ready:
            break;
        }
        // The mark takes a new serial only now, when a process really starts; attempts that fail
        // while waiting use none.
        slot.process = BoardProcess::start(slot.ssh->argv(slot.remote_argv),
                                           attempt_mark(self_, self_start_, ++serial_), error,
                                           file_.limits_on_stdin ? &*limits_ : nullptr);
        if (!slot.process) {
            slot.start_error = error;
            return false;
        }
        const auto seen = process_info(slot.process->pid());
        run_file_.started(slot.process->pid(), seen ? seen->start : 0, slot.board->id);
        return true;
    }

    // An attempt that waits for its master: over once stopped or out of time.
    bool connect_over(Slot &slot, Clock::time_point now) {
        // The time-out is noted first, so that station_record finds a reason. No command has
        // started yet, so there is nothing to stop here.
        if (!slot.timed_out && slot.stopped_by.empty() && now >= slot.deadline)
            slot.timed_out = true;
        if (slot.timed_out || !slot.stopped_by.empty())
            return true;
        return !connected(slot);
    }

    // One round of the loop: find the earliest moment something is due, sleep in poll until then
    // or until a descriptor has news, then handle a stop signal, the output and the deadlines, in
    // that order.
    void turn() {
        Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> wake;
        // Keeps the earliest moment offered; an unset one asks for nothing.
        auto sooner = [&](std::optional<Clock::time_point> t) {
            if (t && (!wake || *t < *wake))
                wake = t;
        };
        // fds and owner run in parallel: index 0 is the signal pipe, with no owner, and each later
        // descriptor has its slot at the same index.
        std::vector<pollfd> fds{{signals_.fd(), POLLIN, 0}};
        std::vector<Slot *> owner{nullptr};
        if (masters_)
            masters_->advance(now);
        for (const auto &slot : running_) {
            if (!slot->timed_out && slot->stopped_by.empty())
                sooner(slot->deadline);
            if (slot->ssh)
                sooner(slot->ssh->next_deadline(now));
            if (!slot->process) {
                // Nothing wakes the batch when a master comes up.
                sooner(now + std::chrono::milliseconds(10));
                continue;
            }
            sooner(slot->process->next_deadline(now));
            for (int fd : {slot->process->out_fd(), slot->process->err_fd()})
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    // The pointer stays good through the reading below: the slots are held by
                    // unique_ptr, and running_ loses none before the last loop.
                    owner.push_back(slot.get());
                }
        }
        if (const auto every = view_.tick_every())
            sooner(now + *every);
        // With nothing due, -1 waits without end. Otherwise 1 ms is added because the cast drops
        // fractions: 3.7 ms left becomes 4, not 3, so poll does not wake just before the deadline
        // and spin. A moment already past gives 0.
        int timeout = -1;
        if (wake)
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count() + 1));
        // EINTR is no failure: a signal broke the sleep. The revents are still the 0 set above, so
        // its byte in the pipe is picked up next round.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");

        now = Clock::now();
        // Before the output is read: a record that comes in the same round as the stop is then
        // ignored, and the attempt ends as aborted.
        if (fds[0].revents != 0) {
            const std::string stop = signals_.drain();
            if (!stop.empty())
                stop_all(stop, now);
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            // Not only POLLIN counts: a closed pipe may report POLLHUP alone, and its end must be
            // read or poll would return at once each round.
            if (fds[i].revents == 0)
                continue;
            Slot &slot = *owner[i];
            slot.process->read_ready(fds[i].fd,
                                     [&](const std::string &line) { on_line(slot, line); });
        }
        // Taken again since reading takes time. A record read just above is thus in the slot
        // before its deadline is judged.
        now = Clock::now();
        if (masters_)
            masters_->advance(now);
        for (auto it = running_.begin(); it != running_.end();) {
            Slot &slot = **it;
            if (!slot.process) {
                // When this starts the command instead, its streams join the poll in the next
                // round.
                if (connect_over(slot, now)) {
                    finish(slot);
                    it = running_.erase(it);
                } else {
                    ++it;
                }
                continue;
            }
            // A record already given stands; the command is stopped all the same.
            if (!slot.timed_out && slot.stopped_by.empty() && now >= slot.deadline) {
                // The flag makes this a single stop, and drops the deadline from the next wake-up
                // time.
                slot.timed_out = true;
                stop(slot, now, options_.kill_grace);
            }
            // Worked out before the local process is looked at, so that stopping on the board
            // moves on while the local command still runs. The attempt is over only when the local
            // command, the stop on the board and ssh's own verdict on the exit are all done.
            const bool remote_done = !slot.ssh || slot.ssh->advance(now, options_.kill_grace);
            if (slot.process->advance(now, options_.kill_grace) && remote_done &&
                (!slot.ssh || slot.ssh->settled(slot.process->exit_status(), now))) {
                // The order matters: the pid is read and finish() uses the slot before erase
                // destroys it, and the orphans are reaped after that, with the slot no longer
                // among those kept.
                run_file_.ended(slot.process->pid());
                finish(slot);
                it = running_.erase(it);
                reap_orphans();
            } else {
                ++it;
            }
        }
        view_.tick(now, result_.tally);
    }

    // The command stopped here and, over ssh, on its board too.
    void stop(Slot &slot, Clock::time_point now, Clock::duration grace) {
        if (slot.process)
            slot.process->stop(now, grace);
        if (slot.ssh)
            slot.ssh->stop(now, grace);
    }

    void on_line(Slot &slot, const std::string &line) {
        // First in line, ahead of the time-out check, so that ssh's own lines still reach it while
        // the attempt is being stopped.
        if (slot.ssh && slot.ssh->take_line(line))
            return;
        // Anything after the station gave up on the board is not its verdict.
        if (slot.timed_out || !slot.stopped_by.empty())
            return;
        std::string why;
        // Three cases: a record; no record but a reason in `why`, for a line that claimed to be
        // one and broke a rule; and neither, for other output.
        if (auto record = rec::record_of_line(line, why)) {
            take(slot, *record, line);
            return;
        }
        if (!why.empty()) {
            ++slot.records;
            refuse(slot, "bad-record", "the board's record breaks a rule: " + why);
            return;
        }
        // A cheap search first, so that ordinary output is not parsed as JSON.
        if (line.find("\"begin\"") == std::string::npos)
            return;
        // Parsing without exceptions: a line that is no JSON gives a discarded value, which is no
        // object, and is passed over.
        const json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("type", "") == "begin" && j.contains("name") &&
            j["name"].is_string())
            view_.step(slot.board->id, j["name"].get<std::string>());
    }

    // A while for the records to reach the database; a stop signal or a
    // database that fails ends it, since every record is safe in the spool.
    void settle() {
        if (!options_.settle)
            return;
        // After a stop the wait is at most 1 s: a settle_for of 30 s becomes 1 s, one of 500 ms
        // stays.
        const auto until =
            Clock::now() + (result_.stopped ? std::min<Clock::duration>(options_.settle_for,
                                                                        std::chrono::seconds(1))
                                            : options_.settle_for);
        while (!options_.settle(std::chrono::milliseconds(100)) && Clock::now() < until) {
            // Looks at the pipe without waiting. A child's end also leaves a byte there, but
            // drain() then returns an empty text and the wait goes on.
            pollfd p{signals_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && !signals_.drain().empty())
                return;
        }
    }

    // Puts a well-formed record through the checks, from whose it is to what it was judged on. It
    // is counted before them, so a refused one still makes a second record one too many.
    void take(Slot &slot, const rec::Record &r, const std::string &line) {
        ++slot.records;
        const HandedIds handed = handed_ids(file_);
        // Only the ids the command was handed are filled in; foreign() passes over the unset ones.
        Expected expected;
        if (handed.station)
            expected.station = file_.station;
        if (handed.board)
            expected.board = slot.board->id;
        if (handed.run_id)
            expected.run_id = slot.run_id;
        if (const auto why = foreign(r, expected)) {
            refuse(slot, "foreign-record", "the board's record is not this attempt's: " + *why);
            return;
        }
        // Compared over the whole batch, not just this attempt. A foreign record has returned
        // above, so its id is not taken from the attempt that owns it.
        if (!run_ids_.insert(r.run_id).second) {
            refuse(slot, "duplicate-run-id",
                   "the board's record repeats run id " + r.run_id + " of another record");
            return;
        }
        // A verdict counts only from the line's release, on the station's
        // limits; a board's own ERROR keeps its cause.
        if (r.outcome == rec::Outcome::pass || r.outcome == rec::Outcome::fail) {
            if (const auto why = other_release(r, release_)) {
                refuse(slot, "wrong-release",
                       "the board's record is from another release: " + *why);
                return;
            }
            if (handed.limits && limits_sha256_) {
                if (const auto why = other_limits(r, *limits_sha256_)) {
                    refuse(slot, "wrong-limits",
                           "the board's record is not judged on the station's limits (" +
                               *file_.limits + "): " + *why);
                    return;
                }
            }
        }
        // The first record stays. A second one does not replace it but raises `records` to 2, and
        // finish() then keeps neither.
        if (!slot.record)
            slot.record = json::parse(line);
    }

    // The first reason stands; later ones are often just its consequence.
    void refuse(Slot &slot, const char *cause, const std::string &why) {
        if (slot.refused.empty()) {
            slot.refused = cause;
            slot.refused_why = why;
        }
    }

    void stop_all(const std::string &signal, Clock::time_point now) {
        // Boards are queued no more after the first stop, so only the grace of the running ones is
        // left to cut.
        if (result_.stopped) {
            // Asked again: no more grace.
            for (const auto &slot : running_)
                stop(*slot, now, Clock::duration::zero());
            return;
        }
        result_.stopped = true;
        // A board waiting for another attempt ends with the ERROR it had.
        for (const auto &[board, attempt] : pending_)
            if (attempt > 1)
                result_.tally.count("ERROR");
        // Boards that had no attempt yet go without an outcome in the tally.
        pending_.clear();
        for (const auto &slot : running_) {
            // An attempt that has its record keeps that verdict, and one out of time stays a
            // time-out; both are still stopped.
            if (!slot->record && !slot->timed_out)
                slot->stopped_by = signal;
            stop(*slot, now, options_.kill_grace);
        }
    }

    // What came to the station, a subreaper, and ended on its own: the
    // commands that run are reaped by their own.
    void reap_orphans() const {
        // Gathers the children that have an owner waiting for them. Reaping one of those here
        // would take its exit status, and its owner could no longer learn how it ended.
        std::set<pid_t> running;
        for (const auto &slot : running_) {
            if (slot->process)
                running.insert(slot->process->pid());
            if (slot->ssh && slot->ssh->stopper_pid())
                running.insert(*slot->ssh->stopper_pid());
        }
        // The masters are reaped by their own too.
        if (masters_)
            for (const pid_t pid : masters_->pids())
                running.insert(pid);
        reap_children_but(running);
    }

    // Said in the attempt's log.
    static std::string left_behind(const Slot &slot) {
        if (!slot.process || slot.process->left_behind().empty())
            return "";
        return "merrow-station: ended what the command left running: " +
               describe(slot.process->left_behind());
    }

    // Makes the record for an attempt without a usable one of its own. The order of the cases
    // below is their rank: an attempt with a refused record that then ran out of time is told by
    // the refusal, not as a time-out. Later cases rely on earlier ones: past start_error, the
    // stops and ssh_cause, a process is there to ask for its status.
    json station_record(const Slot &slot) const {
        MadeRecord made;
        made.run_id = slot.run_id;
        made.station = file_.station;
        made.board = slot.board->id;
        made.attempt = slot.attempt;
        made.limits_file = file_.limits;
        made.start = slot.wall_start;
        made.end = WallClock::now();
        made.outcome = "ERROR";
        std::string tail = slot.process ? slot.process->stderr_tail(log_bytes) : "";
        std::string what;
        if (!slot.start_error.empty()) {
            made.cause = "command-failed";
            what = slot.start_error;
        } else if (slot.records > 1) {
            // Which of them is the verdict cannot be told.
            made.cause = "several-records";
            what = "the board gave " + std::to_string(slot.records) + " records";
            if (!slot.refused.empty())
                what += "; " + slot.refused_why;
        } else if (!slot.refused.empty()) {
            made.cause = slot.refused;
            what = slot.refused_why;
        } else if (!slot.stopped_by.empty()) {
            made.outcome = "ABORTED";
            made.cause = "aborted";
            what = "stopped by " + slot.stopped_by + " before the board gave its record";
        } else if (slot.timed_out) {
            made.cause = "time-out";
            char secs[32];
            // %g drops needless zeros: 90.0 is shown as "90" and 2.5 as "2.5".
            std::snprintf(secs, sizeof secs, "%g", timeout_of(*slot.board));
            what = std::string("no record within ") + secs +
                   " s: the command's process group was stopped";
        } else if (!slot.ssh_cause.empty()) {
            made.cause = slot.ssh_cause;
            what = slot.ssh_why;
            // When the connection failed no command ran, so there is no error output; the master's
            // words take its place in the log.
            if (tail.empty() && slot.ssh)
                tail = slot.ssh->master_words();
        } else if (const auto ssh = slot.ssh ? slot.ssh->cause(slot.process->exit_status(),
                                                               slot.process->stderr_tail(log_bytes))
                                             : std::nullopt) {
            made.cause = ssh->first;
            what = ssh->second;
        } else if (slot.process->exit_status() == 0) {
            made.cause = "no-record";
            what = "the command ended (status 0) without a record";
        } else {
            made.cause = "command-failed";
            // A command killed by a signal is told by that signal; otherwise its status is given,
            // or -1 when none is known.
            what = slot.process->signal()
                       ? "the command was killed by signal " +
                             std::to_string(*slot.process->signal()) + " (" +
                             strsignal(*slot.process->signal()) + ") without a record"
                       : "the command ended with status " +
                             std::to_string(slot.process->exit_status().value_or(-1)) +
                             " without a record";
        }
        const std::string left = left_behind(slot);
        // First the reason, then what was left running, if anything, then the end of the error
        // output.
        made.log = "merrow-station: " + what + "\n" + (left.empty() ? "" : left + "\n") + tail;
        return make_record(made);
    }

    // Ends an attempt: chooses its record, decides on another attempt, keeps the record and shows
    // it. The slot must still be whole, but its process may be missing, as after a failed start.
    void finish(Slot &slot) {
        // The board's record counts only when it is the only one and nothing was refused; a good
        // record followed by a broken one gives "several-records".
        const bool own = slot.record && slot.records == 1 && slot.refused.empty();
        json record = own ? *slot.record : station_record(slot);
        if (own) {
            if (const std::string left = left_behind(slot); !left.empty()) {
                // Asking for a missing log adds a null, which is no string and is replaced by the
                // note; an existing log keeps its text and gets the note on a new line.
                json &log = record["log"];
                log = log.is_string() ? log.get<std::string>() + "\n" + left : left;
            }
        }
        const std::string outcome = record.value("outcome", std::string("ERROR"));
        // Only an ERROR is tried again. With retries at 2, attempts 1 and 2 lead to another and
        // attempt 3 is the last. After a stop there is no other.
        const bool again = outcome == "ERROR" && slot.attempt <= file_.retries && !result_.stopped;
        // The figures take each attempt, under the device's id where the record has one and else
        // the board's; the tally below counts a board once, by its last outcome.
        result_.tally.figures.add(dut_of(record).value_or(slot.board->id), outcome);
        if (again)
            pending_.emplace_front(slot.board, slot.attempt + 1);
        else
            result_.tally.count(outcome);
        // On disk before it is shown: a station killed now loses nothing.
        try {
            keep_(record);
            ++result_.kept;
        } catch (const std::exception &e) {
            // A record that could not be kept does not end the batch: the other boards go on, and
            // exit_status() gives 3 because of it.
            result_.lost.push_back(record.value("run_id", std::string("?")) + ": " + e.what());
        }
        view_.finished(slot.board->id, slot.attempt, record, again, result_.tally);
    }

    const StationFile &file_;
    View &view_;
    const BatchOptions &options_;
    // Members are destroyed in reverse order, so the handlers and the subreaper role outlast the
    // run file, the masters and the slots declared after this.
    Signals signals_;
    RunFile run_file_;
    const pid_t self_ = getpid();
    const unsigned long long self_start_ = own_start();
    unsigned long serial_ = 0;
    std::unique_ptr<SshMasters> masters_;
    // A reference, like the three at the top: the caller's objects must live as long as the batch.
    const Keep &keep_;
    BatchResult result_;
    std::deque<std::pair<const Board *, int>> pending_;
    std::vector<std::unique_ptr<Slot>> running_;
    std::set<std::string> run_ids_; // of the records this batch took
    // What every record is held to, fixed before the first board.
    std::optional<std::string> limits_, limits_sha256_;
    Release release_;
};

} // namespace

// Trouble outranks a verdict: one FAIL beside one ERROR gives 3, not 1. 0 needs a batch that was
// not stopped, with no failure, error, abort or lost record.
int BatchResult::exit_status() const {
    if (tally.errors > 0 || tally.aborted > 0 || !lost.empty() || stopped)
        return 3;
    return tally.failed > 0 ? 1 : 0;
}

// The signal handlers are in place only during this call, and the caller's come back even when it
// throws, as for limits that cannot be read.
BatchResult run_batch(const StationFile &file, View &view, const Keep &keep,
                      const BatchOptions &options) {
    Batch batch(file, view, keep, options);
    return batch.run();
}

} // namespace station
