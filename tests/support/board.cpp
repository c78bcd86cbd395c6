/*
 * Gives tests access to the board's running state: the system log, the logs of tools and of the
 * daemon, the daemon process, its control socket and the wlan0 interface. Log readers load a whole
 * file on each call and drop or tolerate a tail that is still being written, so they can run while
 * writers are active. The system-log path first sends a marker and then polls until that marker is
 * on file, which proves that earlier records have arrived. Waits poll in short pauses against a
 * deadline from now(), and trouble is mostly reported as a non-fatal gtest failure, after which a
 * usable value is still returned.
 */
#include "tests/support/board.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string_view>

namespace board {

namespace {

constexpr const char *kMarkerText = "board-support-marker ";
// Longest text of a library log record, its "MORVE:" prefix included.
constexpr size_t kLogTextMax = 1023;

// Yields an empty string when the file cannot be opened, so a log that does not exist yet reads as
// one without records; wlan0_is_up() uses the empty result to detect a missing interface.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Must stay below 1000 ms, because the whole time goes into tv_nsec, which nanosleep limits to
// 999999999. A signal makes nanosleep store the remaining time back into the same struct, so the
// loop sleeps just the rest.
void pause_ms(int ms) {
    timespec pause{0, ms * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// "<15>Dec 22 13:17:40 ident: text" -> "text", as glibc's syslog(3) writes it.
std::string message_of(std::string_view record) {
    if (!record.empty() && record.front() == '<') {
        size_t end = record.find('>');
        if (end != std::string_view::npos)
            record.remove_prefix(end + 1);
    }
    // The stamp has a fixed width: "Dec 22 13:17:40 " is 16 characters, with spaces at 3, 6 and 15
    // and colons at 9 and 12. A record without this shape keeps its front.
    if (record.size() >= 16 && record[3] == ' ' && record[6] == ' ' && record[9] == ':' &&
        record[12] == ':' && record[15] == ' ')
        record.remove_prefix(16);
    // An identifier holds no space, so "ident: text" loses its front, while "two words: text" is
    // left alone because the colon belongs to the message.
    size_t colon = record.find(": ");
    if (colon != std::string_view::npos && record.substr(0, colon).find(' ') == std::string::npos)
        record.remove_prefix(colon + 2);
    return std::string(record);
}

// Complete records of the listener's file (each ends with a NUL).
std::vector<std::string> syslog_records() {
    std::string text = read_file(dir() + "/syslog");
    std::vector<std::string> records;
    size_t start = 0;
    // Bytes after the last NUL are a record not yet finished and are left out; a later read picks
    // them up.
    for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        records.push_back(text.substr(start, end - start));
    return records;
}

// 0, or the errno of the failed send.
int send_marker(const std::string &marker) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    time_t t = time(nullptr);
    tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    // %e pads the day to two places, so the stamp has the same width on the 2nd as on the 22nd,
    // and message_of() can strip it by position.
    strftime(stamp, sizeof stamp, "%h %e %T", &local);
    std::string record = "<15>" + std::string(stamp) + " board_support: " + marker;
    ssize_t sent = sendto(fd, record.data(), record.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                          sizeof addr);
    // Computed before close(), which could overwrite errno. A datagram accepted in part sets no
    // errno, so it is given EMSGSIZE.
    int error = sent == static_cast<ssize_t>(record.size()) ? 0 : sent < 0 ? errno : EMSGSIZE;
    close(fd);
    return error;
}

// One record per line, escaped, so that each shows whole.
std::string listing(const std::vector<std::string> &records) {
    std::string out;
    for (const std::string &record : records) {
        out += '"';
        // Taken as unsigned so that bytes from 0x80 up compare as large values and print as two
        // hex digits; a negative char would be sign-extended by the %02x conversion.
        for (unsigned char c : record) {
            if (c == '\n')
                out += "\\n";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\\' || c == '"')
                out += std::string("\\") + static_cast<char>(c);
            else if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else
                out += static_cast<char>(c);
        }
        out += "\"\n";
    }
    return out;
}

// Splits without the newlines and keeps an unfinished last line, flagged through last_complete.
// "a\nb" gives a and b with false, "a\n" gives a with true, and an empty text gives no lines with
// true.
std::vector<std::string> lines_of(const std::string &text, bool *last_complete) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    *last_complete = start == text.size();
    if (!*last_complete)
        lines.push_back(text.substr(start));
    return lines;
}

} // namespace

std::string dir() {
    const char *env = getenv("BOARD_DIR");
    return env != nullptr && *env != '\0' ? env : "/run/board";
}

// From here until text() or destruction, descriptor 1 points at a temporary file, so output
// written past stdio, or by a child process, is captured too. The flush comes first, or text
// buffered earlier would land in the capture. After a failure done_ is set, so text() returns an
// empty string and touches no descriptor.
CapturedStdout::CapturedStdout() {
    fflush(stdout);
    char path[] = "/tmp/captured-stdout-XXXXXX";
    file_fd_ = mkstemp(path);
    if (file_fd_ < 0) {
        ADD_FAILURE() << "cannot create a file for standard output: " << strerror(errno);
        done_ = true;
        return;
    }
    // The open descriptor keeps the file alive without its name, so nothing remains in /tmp even
    // if the test process dies.
    unlink(path);
    saved_fd_ = dup(STDOUT_FILENO);
    if (saved_fd_ < 0 || dup2(file_fd_, STDOUT_FILENO) < 0) {
        ADD_FAILURE() << "cannot redirect standard output: " << strerror(errno);
        done_ = true;
    }
}

// Calling text() first puts standard output back when the test never asked for the capture; it
// needs both descriptors still open.
CapturedStdout::~CapturedStdout() {
    text();
    if (file_fd_ >= 0)
        close(file_fd_);
    if (saved_fd_ >= 0)
        close(saved_fd_);
}

// The first call ends the capture and stores the result; later calls return the same string. The
// flush must precede dup2, or the last buffered output would go to the restored standard output
// instead of the file.
std::string CapturedStdout::text() {
    if (done_)
        return text_;
    done_ = true;
    fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    char buffer[4096];
    off_t offset = 0;
    // file_fd_ shares its file position with the redirected descriptor 1, which stands at the end
    // after writing, so pread is given explicit offsets from 0.
    for (ssize_t n; (n = pread(file_fd_, buffer, sizeof buffer, offset)) > 0; offset += n)
        text_.append(buffer, static_cast<size_t>(n));
    return text_;
}

// Returns the messages that precede this call's own marker, with markers of other calls left out.
// The marker takes the same route as the other records, through /dev/log, so finding it on file
// shows that what was queued ahead of it has been recorded.
std::vector<std::string> syslog_messages() {
    static unsigned sequence;
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Process id and sequence number tell calls apart; the nanoseconds help when a process id
    // comes round again while older markers are still on file.
    const std::string marker = kMarkerText + std::to_string(getpid()) + "-" +
                               std::to_string(++sequence) + "-" + std::to_string(t.tv_nsec);
    const int error = send_marker(marker);
    const bool sent = error == 0;
    if (!sent)
        ADD_FAILURE() << "cannot send to /dev/log (" << strerror(error)
                      << "): not running on the board?";

    std::vector<std::string> messages;
    const double deadline = now() + kPatience;
    for (;;) {
        // Each round reads the file from its start, so what the previous round gathered has to go
        // or messages would appear twice.
        messages.clear();
        bool found = false;
        for (const std::string &record : syslog_records()) {
            std::string message = message_of(record);
            if (message == marker) {
                found = true;
                break;
            }
            if (message.rfind(kMarkerText, 0) != 0)
                messages.push_back(std::move(message));
        }
        // Without a sent marker there is nothing to wait for, so one pass over the file has to do.
        if (found || !sent)
            return messages;
        if (now() > deadline) {
            ADD_FAILURE() << "the system-log listener did not record a marker within " << kPatience
                          << " s";
            return messages;
        }
        pause_ms(2);
    }
}

// Keeps the messages that begin with "MORVE:" and cuts off those 6 characters, so expect_reports()
// can compare them with the bare texts.
std::vector<std::string> library_syslog() {
    std::vector<std::string> library;
    for (const std::string &message : syslog_messages())
        if (message.rfind("MORVE:", 0) == 0)
            library.push_back(message.substr(6));
    return library;
}

// Checks that the reports appear, in order, both on standard output, joined without separators,
// and in the system log. syslog_mark is the number of library records to skip, so a test takes
// library_syslog().size() before the action it checks.
void expect_reports(const std::string &stdout_text, const std::vector<std::string> &messages,
                    size_t syslog_mark) {
    std::string expected_stdout;
    for (const std::string &message : messages)
        expected_stdout += message;
    EXPECT_EQ(expected_stdout, stdout_text) << "standard output of the library's reports";

    std::vector<std::string> records = library_syslog();
    if (syslog_mark > records.size()) {
        ADD_FAILURE() << "system log: mark " << syslog_mark << " beyond the " << records.size()
                      << " MORVE: records on file";
        // Clamped because an iterator beyond end() would be undefined; the comparison then runs
        // against no records.
        syslog_mark = records.size();
    }
    std::vector<std::string> since(records.begin() + static_cast<ptrdiff_t>(syslog_mark),
                                   records.end());
    // The library's log copy goes through a 1024-byte buffer, prefix included.
    std::vector<std::string> logged;
    // The expected text is cut as the log copy is: 1023 less the 6 of the prefix leaves 1017
    // characters.
    for (const std::string &message : messages)
        logged.push_back(message.substr(0, kLogTextMax - strlen("MORVE:")));
    if (since != logged) {
        size_t first = 0;
        // Stops at the first difference, or at the shorter list's end when one list merely
        // continues the other. With a mark of 3 and one matching record, the failure names record
        // 4.
        while (first < since.size() && first < logged.size() && since[first] == logged[first])
            ++first;
        ADD_FAILURE() << "system-log MORVE: records from record " << syslog_mark
                      << " on differ from record " << syslog_mark + first << " on\n"
                      << "expected (" << logged.size() << "):\n"
                      << listing(logged) << "actual (" << since.size() << "):\n"
                      << listing(since);
    }
}

std::vector<ToolRun> tool_runs() {
    return parse_tool_runs(read_file(dir() + "/tools.log"));
}

// Each line is a time, a space, a tool and optional arguments: "12.5 iw dev wlan0" gives 12.5,
// "iw" and "dev wlan0". Malformed lines are reported and skipped, so the rest still counts.
std::vector<ToolRun> parse_tool_runs(const std::string &log_text) {
    bool complete = false;
    std::vector<ToolRun> runs;
    std::vector<std::string> lines = lines_of(log_text, &complete);
    if (!complete)
        lines.pop_back(); // still being written
    for (const std::string &line : lines) {
        char *end = nullptr;
        double time = strtod(line.c_str(), &end);
        // strtod leaves end at the line's start when there is no number, so 0 here marks a line
        // without a time.
        size_t tool_start = static_cast<size_t>(end - line.c_str());
        if (tool_start == 0 || tool_start >= line.size() || line[tool_start] != ' ') {
            ADD_FAILURE() << "tools.log: malformed line: " << line;
            continue;
        }
        ++tool_start;
        size_t tool_end = line.find(' ', tool_start);
        // With no second space tool_end is npos; the length is then still huge, substr stops at
        // the line's end, and args stays empty.
        ToolRun run{time, line.substr(tool_start, tool_end - tool_start), ""};
        if (tool_end != std::string::npos)
            run.args = line.substr(tool_end + 1);
        runs.push_back(run);
    }
    return runs;
}

// Reads one JSON object per line, each needing a numeric time and a string event. A missing or
// non-string text becomes empty, and the whole object is kept beside the extracted fields.
std::vector<DaemonEvent> daemon_events() {
    bool complete = false;
    std::vector<DaemonEvent> events;
    std::vector<std::string> lines = lines_of(read_file(dir() + "/daemon.log"), &complete);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        // The false argument turns exceptions off, so a bad line comes back as a discarded value
        // that the next check can see.
        nlohmann::json record = nlohmann::json::parse(lines[i], nullptr, false);
        if (record.is_discarded() || !record.is_object()) {
            // A last line without its newline may still be being written.
            if (i + 1 == lines.size() && !complete)
                break;
            ADD_FAILURE() << "daemon.log: not a JSON object: " << lines[i];
            continue;
        }
        auto time = record.find("time");
        auto event = record.find("event");
        if (time == record.end() || !time->is_number() || event == record.end() ||
            !event->is_string()) {
            ADD_FAILURE() << "daemon.log: record without time or event: " << lines[i];
            continue;
        }
        auto text = record.find("text");
        events.push_back(
            {time->get<double>(), event->get<std::string>(),
             text != record.end() && text->is_string() ? text->get<std::string>() : std::string(),
             record});
    }
    return events;
}

std::vector<std::string> daemon_commands() {
    std::vector<std::string> commands;
    for (const DaemonEvent &event : daemon_events())
        if (event.event == "command")
            commands.push_back(event.text);
    return commands;
}

void use_scenario(const std::string &name) {
    setenv("WPA_STANDIN_SCENARIO", name.c_str(), 1);
}

// Without this overload a string literal would convert equally well to std::string and to
// nlohmann::json, and the call would be ambiguous.
void use_scenario(const char *name) {
    use_scenario(std::string(name));
}

// Writes the scenario to a new file and passes on its path through the environment, so it must run
// before start_daemon() for the child to inherit it. The file stays on disk, as the reader opens
// it by name later.
void use_scenario(const nlohmann::json &scenario) {
    char path[] = "/tmp/scenario-XXXXXX.json";
    // The 5 is the length of ".json", which mkstemps leaves untouched behind the XXXXXX.
    int fd = mkstemps(path, 5);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a scenario file: " << strerror(errno);
        return;
    }
    std::string text = scenario.dump(2) + "\n";
    ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    if (written != static_cast<ssize_t>(text.size()))
        ADD_FAILURE() << "cannot write the scenario file " << path;
    setenv("WPA_STANDIN_SCENARIO", path, 1);
}

// Connecting tests more than the path's existence: a socket file left behind by an ended process
// refuses the connection. The zeroed address and the size less one keep the copied path
// terminated.
static bool socket_answers(const char *path) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

bool daemon_answers() {
    return socket_answers("/var/run/wpa_supplicant/wlan0");
}

// Returns the child's process id once its socket answers, or -1 if the fork fails or the child
// ends early. After a timeout the id is still returned, because the child is running and the
// caller needs it to stop it.
int start_daemon() {
    const char *socket_path = "/var/run/wpa_supplicant/wlan0";
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return -1;
    }
    if (pid == 0) {
        execl("/usr/sbin/wpa_supplicant", "/usr/sbin/wpa_supplicant", "-s", "-dd", "-Dnl80211",
              "-iwlan0", "-C", "/var/run/wpa_supplicant/", static_cast<char *>(nullptr));
        // Reached when execl fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, which would otherwise run or print twice; the parent then reports wait
        // status 32512, which is 127 * 256.
        _exit(127);
    }
    const double deadline = now() + kPatience;
    while (!daemon_answers()) {
        int status = 0;
        // A match also reaps the child, so no process is left over when -1 is returned.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ADD_FAILURE() << "the daemon stand-in ended before making " << socket_path
                          << " (wait status " << status << ")";
            return -1;
        }
        if (now() > deadline) {
            ADD_FAILURE() << "the daemon stand-in made no " << socket_path
                          << " that answers within " << kPatience << " s";
            return pid;
        }
        pause_ms(5);
    }
    return pid;
}

// The path is tested before the deadline, so even a wait of 0 seconds finds a path that already
// exists.
bool wait_for_path(const std::string &path, double seconds) {
    const double deadline = now() + seconds;
    while (access(path.c_str(), F_OK) != 0) {
        if (now() > deadline)
            return false;
        pause_ms(5);
    }
    return true;
}

std::string daemon_kind() {
    const char *daemon = getenv("BOARD_DAEMON");
    return daemon != nullptr ? daemon : "";
}

bool under_memcheck() {
    const char *memcheck = getenv("MERROW_MEMCHECK");
    return memcheck != nullptr && std::string(memcheck) == "1";
}

// Maps each open descriptor of the process to its link target under /proc. When a process inspects
// itself, the descriptor opened for this listing is left out, so two snapshots can be compared.
std::map<int, std::string> open_descriptors(int pid) {
    std::map<int, std::string> held;
    const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(dir_path.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << dir_path << ": " << strerror(errno);
        return held;
    }
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        // Entries that are not wholly numeric, namely "." and "..", are skipped here.
        if (end == entry->d_name || *end != '\0' || (pid == getpid() && fd == own))
            continue;
        char target[4096];
        const std::string link = dir_path + "/" + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        // readlink writes no terminator, hence the explicit length. A negative result, as for a
        // descriptor closed since the listing, leaves the entry out.
        if (n >= 0)
            held[static_cast<int>(fd)] = std::string(target, static_cast<size_t>(n));
    }
    closedir(dir);
    return held;
}

bool wlan0_is_up() {
    std::string flags = read_file("/sys/class/net/wlan0/flags");
    if (flags.empty()) {
        ADD_FAILURE() << "no /sys/class/net/wlan0: not running on the board?";
        return false;
    }
    // The kernel writes the flags as hexadecimal text: 0x1003 has the IFF_UP bit 0x1 set, 0x1002
    // does not.
    return (strtoul(flags.c_str(), nullptr, 16) & IFF_UP) != 0;
}

// Wall-clock seconds since the epoch. A double still resolves well under a microsecond at this
// size, far finer than the millisecond pauses between polls.
double now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace board
