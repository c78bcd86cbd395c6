// The event loop: one poll over the control socket and the signals, with the
// timer queue's next deadline as its time-out.
#include "daemon.h"

#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace standin {

namespace {

// The real daemon drops longer commands without a reply.
constexpr size_t max_command_size = 8192;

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
        if (!stop_reason_.empty())
            return stop_reason_;
        pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int ready = poll(fds, 2, next_timeout_ms());
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return std::string("poll failed: ") + strerror(errno);
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                return signal_name(info.ssi_signo);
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
        handle_command(std::string(buffer, static_cast<size_t>(size)), client);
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
// the log; a send that fails adds a record of its own.
void Daemon::send(const char *kind, const ClientAddress &client, const std::string &text) {
    log_.write(kind, text, {{"client", client.name()}});
    // Never waits: a client that does not read is skipped.
    if (int error = socket_.send_to(client, text); error != 0)
        log_.write("send-failed", text,
                   {{"client", client.name()}, {"error", strerror(error)}, {"of", kind}});
}

void Daemon::send_reply(const ClientAddress &client, const std::string &text) {
    send("reply", client, text);
}

void Daemon::send_unsolicited(const ClientAddress &client, const std::string &text) {
    send("unsolicited", client, text);
}

void Daemon::broadcast(const std::string &text) {
    for (const auto &[name, client] : attached_)
        send_unsolicited(client, text);
}

} // namespace standin
