// Boards reached over ssh: the system's own ssh client in batch mode with the
// station's key and pinned host keys, one master connection per board that
// every attempt of the board goes through, and the causes its failures give.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace station {

struct Board;

// The station file's [ssh] table; paths already made relative to the file.
struct SshSettings {
    std::string key;         // the station's private key, its only identity
    std::string known_hosts; // the boards' host keys, the only ones trusted
    int connect_timeout_s = 5;
    // Keep-alives: a board silent this many intervals is a connection lost.
    int alive_interval_s = 2;
    int alive_count = 3;
};

// The word quoted for a POSIX shell: in single quotes, each ' as '\''.
std::string shell_quote(const std::string &word);

// What the board's shell is given for `argv`: first the line that names the
// remote process group (the session sshd made for it), then the command
// itself, every word quoted, so no field can change what the shell does.
std::string remote_command(const std::vector<std::string> &argv);

// The line remote_command prints first, with its group's id; nullopt for
// any other line.
std::optional<pid_t> remote_group_of(const std::string &line);

// The ssh argv of the board's master connection (no command, no shell),
// logging to `log` rather than standard error.
std::vector<std::string> master_argv(const SshSettings &ssh, const Board &board,
                                     const std::string &control_path, const std::string &log);
// The ssh argv of one attempt over the master: `argv` run on the board.
std::vector<std::string> attempt_argv(const SshSettings &ssh, const Board &board,
                                      const std::string &control_path,
                                      const std::vector<std::string> &argv);
// The ssh argv that stops the remote group `group`: SIGTERM, and SIGKILL
// to what is left after `grace_s`.
std::vector<std::string> stop_argv(const SshSettings &ssh, const Board &board,
                                   const std::string &control_path, pid_t group, int grace_s);

// The cause ssh's messages (status 255) give: "board-unreachable",
// "host-key-changed", "host-key-unknown", "auth-refused", "connection-lost",
// or "ssh-failed" when they say none of these.
const char *ssh_cause(const std::string &messages);
// The first line of ssh's messages that says what went wrong, for a line's
// view; empty when there is none.
std::string ssh_reason(const std::string &messages);

// "root@10.0.0.2 port 22", as messages name a board.
std::string ssh_target(const Board &board);

} // namespace station
