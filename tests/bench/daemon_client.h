// Talking to the daemon on the board's control socket as a plain datagram
// client of the test's own (not the library), and starting and ending the
// daemon: shared by the tests of the stand-in and of the real daemon.
#pragma once

#include "tests/support/board.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace daemon_client {

using nlohmann::json;

const std::string kDaemon = "/usr/sbin/wpa_supplicant";
const std::string kCtrlDir = "/var/run/wpa_supplicant";
const std::string kSocket = "/var/run/wpa_supplicant/wlan0";
const std::vector<std::string> kCommandLine = {"-s",      "-dd", "-Dnl80211",
                                               "-iwlan0", "-C",  "/var/run/wpa_supplicant/"};
const std::string kHeader = "bssid / frequency / signal level / flags / ssid\n";
const std::string kStarted = "<3>CTRL-EVENT-SCAN-STARTED ";
const std::string kResults = "<3>CTRL-EVENT-SCAN-RESULTS ";

inline bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline std::string read_text(const std::string &path) {
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
        text.append(buffer, n);
    fclose(f);
    return text;
}

inline std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Lines of a reply that ends in "\n", without their line ends.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines = split(text, '\n');
    EXPECT_EQ("", lines.back()) << "the reply does not end with a line end";
    lines.pop_back();
    return lines;
}

// A control-interface client: its own socket file under /tmp (or no name at
// all), datagrams to the daemon's socket; connected to it, as the library's
// clients are, with `connected`.
class Client {
  public:
    explicit Client(bool named = true, bool connected = false) {
        static int count;
        if (named)
            path_ =
                "/tmp/standin-client-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        open(connected);
    }
    ~Client() {
        close(fd_);
        if (!path_.empty())
            unlink(path_.c_str());
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

    // Closes the socket, removing its file or leaving it behind.
    void close_socket(bool remove_file) {
        close(fd_);
        fd_ = -1;
        if (remove_file)
            unlink(path_.c_str());
    }
    // A fresh socket at the same path.
    void reopen() {
        close(fd_);
        unlink(path_.c_str());
        open(false);
    }

    void send(const std::string &command) const {
        sockaddr_un addr = address(kSocket);
        ssize_t sent = sendto(fd_, command.data(), command.size(), 0,
                              reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        EXPECT_EQ(static_cast<ssize_t>(command.size()), sent) << strerror(errno);
    }

    // The next datagram within `timeout_ms`, or nothing.
    static constexpr int kPatienceMs = static_cast<int>(board::kPatience * 1000);
    std::optional<std::string> receive(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return std::nullopt;
        return take();
    }

    // One queued datagram; call only when poll said so.
    std::string take() const {
        static char buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        EXPECT_GE(n, 0) << strerror(errno);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }

    // The reply to one command; "<no reply>" when none came at all.
    std::string request(const std::string &command) const {
        send(command);
        return receive(kPatienceMs).value_or("<no reply>");
    }

  private:
    static sockaddr_un address(const std::string &path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
        return addr;
    }

    void open(bool connected) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0) << strerror(errno);
        if (path_.empty())
            return;
        sockaddr_un addr = address(path_);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr))
            << path_ << ": " << strerror(errno);
        if (connected) {
            sockaddr_un daemon = address(kSocket);
            EXPECT_EQ(0, connect(fd_, reinterpret_cast<sockaddr *>(&daemon), sizeof daemon))
                << strerror(errno);
        }
    }

    int fd_ = -1;
    std::string path_;
};

struct Datagram {
    double time;
    std::string text;
};

// Everything each client receives until `seconds` have passed, with arrival times.
inline std::vector<std::vector<Datagram>> collect(const std::vector<const Client *> &clients,
                                                  double seconds) {
    std::vector<std::vector<Datagram>> received(clients.size());
    const double deadline = board::now() + seconds;
    for (double left; (left = deadline - board::now()) > 0;) {
        std::vector<pollfd> fds;
        for (const Client *client : clients)
            fds.push_back({client->fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), static_cast<int>(left * 1000) + 1) <= 0)
            continue;
        for (size_t i = 0; i < clients.size(); ++i)
            if (fds[i].revents & POLLIN)
                received[i].push_back({board::now(), clients[i]->take()});
    }
    return received;
}

inline std::vector<std::string> texts(const std::vector<Datagram> &datagrams) {
    std::vector<std::string> out;
    for (const Datagram &d : datagrams)
        out.push_back(d.text);
    return out;
}

// Waits for a process of ours to end; its wait status, or -1 if it did not.
inline int wait_exit(pid_t pid, double seconds) {
    const double deadline = board::now() + seconds;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (board::now() > deadline)
            return -1;
        usleep(5000);
    }
}

// Starts /usr/sbin/wpa_supplicant with exactly `argv`; stderr goes to `*err_fd`.
inline pid_t spawn(const std::vector<std::string> &argv, int *err_fd) {
    int pipe_fds[2];
    EXPECT_EQ(0, pipe(pipe_fds));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(kDaemon.c_str(), args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    *err_fd = pipe_fds[0];
    return pid;
}

struct Finished {
    int status;
    std::string err;
};

// Runs the daemon with `argv` to its end (it must end, however slowly).
inline Finished run_to_exit(const std::vector<std::string> &argv) {
    int err_fd = -1;
    pid_t pid = spawn(argv, &err_fd);
    Finished run{wait_exit(pid, board::kPatience), ""};
    if (run.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    char buffer[4096];
    for (ssize_t n; (n = read(err_fd, buffer, sizeof buffer)) > 0;)
        run.err.append(buffer, static_cast<size_t>(n));
    close(err_fd);
    return run;
}

inline std::vector<std::string> with_command_line(const std::string &argv0) {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), kCommandLine.begin(), kCommandLine.end());
    return argv;
}

inline pid_t start_with(const json &scenario) {
    board::use_scenario(scenario);
    return board::start_daemon();
}

inline std::vector<board::DaemonEvent> events_named(const std::string &name) {
    std::vector<board::DaemonEvent> out;
    for (const board::DaemonEvent &event : board::daemon_events())
        if (event.event == name)
            out.push_back(event);
    return out;
}

// Cases of the tables print as their names (ctest lists them so).
template <typename Case>
requires requires(const Case &c) {
    std::string(c.name);
}
void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

} // namespace daemon_client
