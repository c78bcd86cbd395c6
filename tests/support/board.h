// Helpers for tests that run on the simulated board (inside bench/board's
// board-run). They read what the board recorded: the system-log records, the
// shell tools' invocations and the daemon stand-in's log.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace board {

// Directory where the board keeps its records ($BOARD_DIR, "/run/board").
std::string dir();

// Redirects standard output (fd 1) into a file from construction until text()
// or destruction; text() flushes stdio first and returns everything written.
class CapturedStdout {
  public:
    CapturedStdout();
    ~CapturedStdout();
    CapturedStdout(const CapturedStdout &) = delete;
    CapturedStdout &operator=(const CapturedStdout &) = delete;
    std::string text(); // stops the capture; later calls return the same text

  private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
    bool done_ = false;
    std::string text_;
};

// What `run()` writes to standard output.
template <typename Fn> std::string printed_by(Fn &&run) {
    CapturedStdout out;
    run();
    return out.text();
}

// Message texts of the records that reached /dev/log so far, in order,
// without the "<pri>timestamp ident: " head (so a library message reads
// "MORVE:..."). Waits until every record sent before the call is written.
std::vector<std::string> syslog_messages();
// Only those beginning with "MORVE:", with that prefix removed.
std::vector<std::string> library_syslog();

// Asserts (gtest EXPECT_*) that the library reported exactly `messages`, in
// order: their concatenation on standard output (`stdout_text`) and one
// "MORVE:"-prefixed system-log record each, since `syslog_mark` records; a
// record holds at most 1023 characters of prefix and text, as the library cuts.
void expect_reports(const std::string &stdout_text, const std::vector<std::string> &messages,
                    size_t syslog_mark = 0);

// One run of a shell-tool stand-in (rfkill, scripted ifconfig), from
// $BOARD_DIR/tools.log: wall-clock seconds, tool name, its arguments.
struct ToolRun {
    double time;
    std::string tool;
    std::string args;
};
std::vector<ToolRun> tool_runs();
// The same for a tools.log text read elsewhere (e.g. from a nested board).
std::vector<ToolRun> parse_tool_runs(const std::string &log_text);

// One line of the daemon stand-in's log, $BOARD_DIR/daemon.log (JSON lines):
// time (wall-clock seconds), event ("start", "command", "exit", ...), text,
// and the whole record for anything else it holds.
struct DaemonEvent {
    double time;
    std::string event;
    std::string text;
    nlohmann::json record;
};
std::vector<DaemonEvent> daemon_events();
// Just the command texts the daemon received, in order.
std::vector<std::string> daemon_commands();

// Scenario for daemons started from now on: a bundled name ("dual_band") or a
// JSON document written to a fresh file. Sets WPA_STANDIN_SCENARIO.
void use_scenario(const std::string &name);
void use_scenario(const nlohmann::json &scenario);
// A name given as a literal (which would convert to either of the above).
void use_scenario(const char *name);

// Starts the stand-in daemon as wifi_start_supplicant would, but from the test
// (first argument "/usr/sbin/wpa_supplicant"), and waits until its control
// socket takes a connection (a stale socket file does not). Returns its pid;
// the board ends it with the test.
int start_daemon();
// True while a daemon is bound to the board's control socket: a stale socket
// file left by a killed one refuses the connection.
bool daemon_answers();
// How long a wait for something that must happen (a record written, a
// daemon's socket, a process ending) goes on before it calls the thing hung.
// It is no measure of speed: a loaded machine or valgrind may need much of it.
inline constexpr double kPatience = 60.0;

// Waits up to `seconds` for a path to exist; true when it does.
bool wait_for_path(const std::string &path, double seconds);

// The board's daemon (BOARD_DAEMON): "standin", "real" (the distribution's,
// with board-run --real-daemon) or "none" (--real-daemon on a host without
// one); "" off the board.
std::string daemon_kind();
// Why a test of the real daemon skips on a board with "none".
inline constexpr const char *kNoRealDaemon =
    "the host has no /usr/sbin/wpa_supplicant (Debian package wpasupplicant): "
    "nothing to test the real daemon with";

// True when the run has the board tests under valgrind's memcheck
// (MERROW_MEMCHECK=1, as the memcheck test preset sets).
bool under_memcheck();

// What a process holds open: descriptor number -> the target of its
// /proc/PID/fd link ("socket:[123]", "/tmp/file", ...).
std::map<int, std::string> open_descriptors(int pid);

// True when the kernel says wlan0 is administratively up.
bool wlan0_is_up();

// Wall-clock seconds now, comparable with the records' times.
double now();

} // namespace board
