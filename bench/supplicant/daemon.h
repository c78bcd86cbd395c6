// The stand-in daemon: answers commands on the control socket and sends
// unsolicited messages to attached clients, all on one thread. Late replies
// and scan events wait in a timer queue, and each attached client has its own
// queue of messages not sent yet, so that no client holds up a reply.
#pragma once

#include "control_socket.h"
#include "daemon_log.h"
#include "scenario.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace standin {

class Daemon {
  public:
    Daemon(Scenario scenario, const ControlSocket &socket, DaemonLog &log)
        : scenario_(std::move(scenario)), socket_(socket), log_(log) {}

    // Serves until a signal arrives on `signal_fd` (a signalfd) or the
    // scenario's last command was handled; returns why it stopped.
    std::string run(int signal_fd);

    // Message levels, as the real daemon numbers them.
    static constexpr int excessive = 0, debug = 2, info = 3;
    // Messages waiting for an attached client, the oldest dropped first.
    static constexpr size_t max_pending = 2000;

  private:
    using Clock = std::chrono::steady_clock;
    enum class ScanStart { none, own, running_elsewhere };
    struct Answer {
        std::string reply;
        ScanStart scan = ScanStart::none;
    };
    struct Monitor {
        ClientAddress client;
        int level = info; // gets messages of this level and above
        std::deque<std::string> pending;
        int refusals = 0; // sends refused by a closed socket
    };

    // commands.cpp
    void handle_command(const std::string &command, const ClientAddress &client);
    Answer answer(const std::string &command, const ClientAddress &client);
    Answer scan_answer();
    void start_scan(ScanStart kind);

    // socket_loop.cpp
    void receive_commands();
    void after(int delay_ms, std::function<void()> action);
    void run_due_actions();
    int next_timeout_ms() const;
    int send(const char *kind, const ClientAddress &client, const std::string &text);
    void send_reply(const ClientAddress &client, const std::string &text);
    void send_unsolicited(const ClientAddress &client, const std::string &text);
    void broadcast(const std::string &text, int level = info);
    void queue_for(const std::string &name, Monitor &monitor, const std::string &text);
    bool flush(const std::string &name, Monitor &monitor);
    void flush_all();
    bool may_send_events() const;
    void attach(const ClientAddress &client);
    void say_goodbye();

    Scenario scenario_;
    const ControlSocket &socket_;
    DaemonLog &log_;

    std::map<std::string, Monitor> attached_;      // by name, so events go out in a fixed order
    bool flush_due_ = false;                       // a retry of the pending messages is queued
    std::map<std::string, size_t> override_calls_; // per command text
    size_t scan_calls_ = 0;
    int scans_running_ = 0; // scans whose results time has not come yet
    bool announced_bss_ = false;
    long commands_handled_ = 0;
    std::string stop_reason_;

    // Equal times keep the order of insertion.
    std::multimap<Clock::time_point, std::function<void()>> timers_;
};

} // namespace standin
