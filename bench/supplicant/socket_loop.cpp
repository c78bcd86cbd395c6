// The event loop: one poll over the control socket and the signals, with the
// timer queue's next deadline as its time-out.
#include "daemon.h"

#include <sys/ioctl.h>
#include <sys/signalfd.h>

#include <linux/sockios.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace standin {

namespace {

// The real daemon drops longer commands without a reply.
constexpr size_t max_command_size = 8192;
// How often messages an attached client has not taken are tried again.
constexpr int retry_ms = 10;
// A socket closed without removing its file: the real daemon gives up on it
// after this many refused sends (one whose file is gone, at once).
constexpr int max_refusals = 10;

std::string signal_name(uint32_t signo) {
    switch (signo) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    default:
        return "signal " + std::to_string(signo);
    }
}

} // namespace

std::string Daemon::run(int signal_fd) {
    for (;;) {
        run_due_actions();
        if (!stop_reason_.empty()) {
            say_goodbye();
            return stop_reason_;
        }
        pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int ready = poll(fds, 2, next_timeout_ms());
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return std::string("poll failed: ") + strerror(errno);
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                say_goodbye();
                return signal_name(info.ssi_signo);
            }
        }
        if (fds[0].revents & POLLIN)
            receive_commands();
    }
}

void Daemon::receive_commands() {
    static char buffer[max_command_size + 1];
    while (stop_reason_.empty()) {
        ClientAddress client;
        client.len = sizeof client.addr;
        // MSG_TRUNC: the result is the datagram's full size, however much fits.
        ssize_t size = recvfrom(socket_.fd(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                reinterpret_cast<sockaddr *>(&client.addr), &client.len);
        if (size < 0)
            return; // drained (or an error the next poll reports again)
        if (static_cast<size_t>(size) > max_command_size) {
            log_.write("dropped", "command longer than 8192 bytes",
                       {{"client", client.name()}, {"size", size}});
            continue;
        }
        // A command ends at its first NUL, as the real daemon reads it.
        handle_command(std::string(buffer, strnlen(buffer, static_cast<size_t>(size))), client);
        // Answer each command before reading the next, so replies keep their order.
        run_due_actions();
    }
}

void Daemon::after(int delay_ms, std::function<void()> action) {
    timers_.emplace(Clock::now() + std::chrono::milliseconds(delay_ms), std::move(action));
}

void Daemon::run_due_actions() {
    while (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
        auto action = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        action();
    }
}

int Daemon::next_timeout_ms() const {
    if (timers_.empty())
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now());
    return static_cast<int>(std::max<long>(0, left.count()));
}

// Recorded before it goes out, so that whoever got the datagram finds it in
// the log; a send that fails adds a record of its own. 0 or the errno.
int Daemon::send(const char *kind, const ClientAddress &client, const std::string &text) {
    log_.write(kind, text, {{"client", client.name()}});
    int error = socket_.send_to(client, text);
    if (error != 0)
        log_.write("send-failed", text,
                   {{"client", client.name()}, {"error", strerror(error)}, {"of", kind}});
    return error;
}

void Daemon::send_reply(const ClientAddress &client, const std::string &text) {
    // Never waits: a reply that cannot go now is lost, as with the real daemon.
    send("reply", client, text);
}

// Messages pushed to the commanding client alone go out with its reply.
void Daemon::send_unsolicited(const ClientAddress &client, const std::string &text) {
    send("unsolicited", client, text);
}

void Daemon::broadcast(const std::string &text, int level) {
    for (auto &[name, monitor] : attached_) {
        if (level < monitor.level)
            continue;
        monitor.pending.push_back(text);
        if (monitor.pending.size() > max_pending) {
            log_.write("dropped", monitor.pending.front(),
                       {{"client", name}, {"reason", "too many messages not taken"}});
            monitor.pending.pop_front();
        }
    }
    flush_all();
}

// Sends what the client can take now; false when it is to be detached.
bool Daemon::flush(const std::string &name, Monitor &monitor) {
    while (!monitor.pending.empty()) {
        if (!may_send_events())
            return true;
        int error = send("unsolicited", monitor.client, monitor.pending.front());
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS)
            return true;
        monitor.pending.pop_front();
        bool detach = error == ENOENT || error == EPERM ||
                      (error == ECONNREFUSED && ++monitor.refusals > max_refusals);
        if (detach) {
            log_.write("detached", name, {{"client", name}, {"error", strerror(error)}});
            return false;
        }
    }
    return true;
}

// Tries every client's pending messages, and again later while any are left.
void Daemon::flush_all() {
    bool left = false;
    for (auto it = attached_.begin(); it != attached_.end();) {
        if (!flush(it->first, it->second)) {
            it = attached_.erase(it);
            continue;
        }
        left |= !it->second.pending.empty();
        ++it;
    }
    if (left && !flush_due_) {
        flush_due_ = true;
        after(retry_ms, [this] {
            flush_due_ = false;
            flush_all();
        });
    }
}

// Whether events can go now. As with the real daemon, they never fill more
// than half the daemon's send buffer, which replies always find room in: a
// client that connected its socket to ours and stops reading would otherwise
// take the whole buffer, and with it every other client's replies. (The kernel
// shows no one client's part of it, so all events wait meanwhile.)
bool Daemon::may_send_events() const {
    int queued = 0, buffer = 0;
    socklen_t size = sizeof buffer;
    return ioctl(socket_.fd(), SIOCOUTQ, &queued) != 0 ||
           getsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUF, &buffer, &size) != 0 ||
           queued <= buffer / 2;
}

void Daemon::attach(const ClientAddress &client) {
    // Attaching again keeps the client's level and what it has not taken.
    Monitor monitor;
    monitor.client = client;
    attached_.try_emplace(client.name(), std::move(monitor));
}

// What the real daemon tells attached clients before it exits.
void Daemon::say_goodbye() {
    broadcast("<3>CTRL-EVENT-DSCP-POLICY clear_all");
    broadcast("<3>CTRL-EVENT-DSCP-POLICY clear_all");
    broadcast("<3>CTRL-EVENT-TERMINATING ");
}

} // namespace standin
