/*
 * Builds the ssh argument lists for a board's master connection, its attempts and the stopping of
 * a remote group, and turns what ssh prints back into a cause and a readable reason. The three
 * lists start from the same options and control path, which is how an attempt or a stop finds its
 * master. An attempt's remote shell first prints a line with its process id; that line is parsed
 * back here, and the id is what the stop list signals. No process is started here and no state is
 * kept between calls.
 */
#include "station/runner/ssh.h"

#include <array>
#include <cstdlib>

#include "station/runner/config.h"

namespace station {
namespace {

// ssh expands % tokens (and a leading ~) in these paths; a station file's
// folder may hold a % of its own.
std::string literal_path(const std::string &path) {
    // Doubling makes "/srv/50%/key" into "/srv/50%%/key", which ssh expands back to the path as it
    // was.
    std::string out;
    for (const char c : path) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

// Printed by remote_command and matched by remote_group_of. It lands inside a single-quoted printf
// format, so it must hold no quote, % or backslash.
const std::string group_line = "merrow-remote-group ";

// Callers append their own options, then "--" and the host. ssh keeps the first value it gets for
// an option, so a later -o cannot override one set here.
std::vector<std::string> common_argv(const SshSettings &ssh, const Board &board,
                                     const std::string &control_path) {
    // Messages in English whatever the station's locale: the causes are
    // read from them. No configuration file: the station file says it all.
    std::vector<std::string> argv{
        "env",  "LC_ALL=C",
        "ssh",  "-F",
        "none", "-T",
        "-o",   "BatchMode=yes",
        "-o",   "StrictHostKeyChecking=yes",
        "-o",   "UserKnownHostsFile=" + literal_path(ssh.known_hosts),
        "-o",   "GlobalKnownHostsFile=/dev/null",
        "-o",   "UpdateHostKeys=no",
        "-o",   "IdentitiesOnly=yes",
        "-i",   literal_path(ssh.key),
        "-o",   "ConnectTimeout=" + std::to_string(ssh.connect_timeout_s),
        "-o",   "ServerAliveInterval=" + std::to_string(ssh.alive_interval_s),
        "-o",   "ServerAliveCountMax=" + std::to_string(ssh.alive_count),
        "-o",   "ControlPath=" + literal_path(control_path)};
    // Port and user are optional fields; without them ssh uses its own defaults.
    if (const auto port = board.fields.find("port"); port != board.fields.end())
        argv.insert(argv.end(), {"-p", port->second});
    if (const auto user = board.fields.find("user"); user != board.fields.end())
        argv.insert(argv.end(), {"-l", user->second});
    return argv;
}

bool has(const std::string &text, const char *what) {
    return text.find(what) != std::string::npos;
}

// The text is a plain, case-sensitive substring, and table order is precedence in ssh_cause:
// messages with both "Permission denied" and "Connection closed" give "auth-refused". A specific
// text must stand before a general one that can come with it.
struct Pattern {
    const char *text;
    const char *cause;
};
// The changed key's banner ends in "Host key verification failed." too.
constexpr std::array<Pattern, 17> patterns{{
    {"REMOTE HOST IDENTIFICATION HAS CHANGED", "host-key-changed"},
    {"Host key for", "host-key-changed"},
    {"host key is known", "host-key-unknown"},
    {"Host key verification failed", "host-key-unknown"},
    {"Permission denied", "auth-refused"},
    {"Too many authentication failures", "auth-refused"},
    {"Connection refused", "board-unreachable"},
    {"No route to host", "board-unreachable"},
    {"Network is unreachable", "board-unreachable"},
    {"timed out", "board-unreachable"},
    {"Could not resolve hostname", "board-unreachable"},
    {"Timeout, server", "connection-lost"},
    {"not responding", "connection-lost"},
    {"Connection reset", "connection-lost"},
    {"Broken pipe", "connection-lost"},
    {"closed by remote host", "connection-lost"},
    {"Connection closed", "connection-lost"},
}};

} // namespace

// For example, it's becomes 'it'\''s', and an empty word becomes '' so that it still counts as an
// argument.
std::string shell_quote(const std::string &word) {
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// {"echo", "a b"} gives: printf 'merrow-remote-group %s\n' "$$" && exec 'echo' 'a b'. With && the
// command does not start if the group line could not be written.
std::string remote_command(const std::vector<std::string> &argv) {
    // sshd runs the shell as a session's leader: its pid is the group, which
    // exec keeps for the command and everything it starts.
    std::string text = "printf '" + group_line + "%s\\n' \"$$\" && exec";
    for (const auto &word : argv)
        text += " " + shell_quote(word);
    return text;
}

std::optional<pid_t> remote_group_of(const std::string &line) {
    if (line.rfind(group_line, 0) != 0)
        return std::nullopt;
    const std::string digits = line.substr(group_line.size());
    // Nine digits at most keeps the number, up to 999999999, within a 32-bit pid_t.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    // The id is later negated for kill, where -1 means every process that may be signalled and 0
    // the caller's own group, so neither may pass.
    if (pid <= 1)
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

std::vector<std::string> master_argv(const SshSettings &ssh, const Board &board,
                                     const std::string &control_path, const std::string &log) {
    auto argv = common_argv(ssh, board, control_path);
    // With ControlPersist=no ssh stays in the foreground, so the process started lives as long as
    // the connection does.
    argv.insert(argv.end(), {"-N", "-o", "ControlMaster=yes", "-o", "ControlPersist=no", "-E", log,
                             "--", board.fields.at("host")});
    return argv;
}

std::vector<std::string> attempt_argv(const SshSettings &ssh, const Board &board,
                                      const std::string &control_path,
                                      const std::vector<std::string> &argv) {
    auto words = common_argv(ssh, board, control_path);
    // ControlMaster=no uses the socket but never makes this ssh a master. The command goes as one
    // word, already quoted for the remote shell.
    words.insert(words.end(),
                 {"-o", "ControlMaster=no", "--", board.fields.at("host"), remote_command(argv)});
    return words;
}

std::vector<std::string> stop_argv(const SshSettings &ssh, const Board &board,
                                   const std::string &control_path, pid_t group, int grace_s) {
    const std::string g = std::to_string(group);
    const std::string tenths = std::to_string(grace_s * 10);
    auto words = common_argv(ssh, board, control_path);
    // Signal 0 only asks whether the group still exists. A grace of 2 gives 20 tenths, so up to 20
    // sleeps before SIGKILL, fewer if the group goes earlier. The closing "exit 0" hides a kill
    // that found nothing left.
    words.insert(words.end(), {"-o", "ControlMaster=no", "--", board.fields.at("host"),
                               "kill -s TERM -- -" + g + " 2>/dev/null; i=0; while kill -s 0 -- -" +
                                   g + " 2>/dev/null && [ $i -lt " + tenths +
                                   " ]; do sleep 0.1; i=$((i+1)); done; " + "kill -s KILL -- -" +
                                   g + " 2>/dev/null; exit 0"});
    return words;
}

const char *ssh_cause(const std::string &messages) {
    for (const auto &p : patterns)
        if (has(messages, p.text))
            return p.cause;
    return "ssh-failed";
}

// Unlike ssh_cause, this goes by the order of the text: the first line matching any pattern wins,
// and failing that the first line that is not blank or made only of @ signs, as the changed-key
// banner's frame is.
std::string ssh_reason(const std::string &messages) {
    std::string first;
    for (std::size_t at = 0; at < messages.size();) {
        auto end = messages.find('\n', at);
        if (end == std::string::npos)
            end = messages.size();
        std::string line = messages.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (line.empty() || line.find_first_not_of('@') == std::string::npos)
            continue;
        if (first.empty())
            first = line;
        for (const auto &p : patterns)
            if (has(line, p.text))
                return line;
    }
    return first;
}

std::string ssh_target(const Board &board) {
    std::string target = board.fields.at("host");
    if (const auto user = board.fields.find("user"); user != board.fields.end())
        target = user->second + "@" + target;
    if (const auto port = board.fields.find("port"); port != board.fields.end())
        target += " port " + port->second;
    return target;
}

} // namespace station
