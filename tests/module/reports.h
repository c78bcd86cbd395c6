// Report sequences and probes that the module tests share.
#pragma once

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "supplicant/wifi_interface.h"
#include "tests/support/board.h"

namespace module_test {

inline const std::string kRaised = "wifi_eut: load drv(ifconfig wlan0 up) success, ret = 0";

// One connection to the daemon's socket; `n` counts the process's opens from 1,
// `pid` is the process that opened it.
inline std::vector<std::string> open2_bind(int n, pid_t pid = getpid()) {
    return {"wpa_ctrl_open2 bind to /tmp/wpa_ctrl_" + std::to_string(pid) + "-" +
                std::to_string(n) + "\n",
            "start to connect /var/run/wpa_supplicant/wlan0 \n"};
}

// Both connections opened, the event connection attached, the flag set.
inline std::vector<std::string> connect_reports(int first_open, pid_t pid = getpid()) {
    std::vector<std::string> r;
    for (int n = first_open; n < first_open + 2; ++n) {
        for (const std::string &m : open2_bind(n, pid)) {
            r.push_back(m);
        }
        r.push_back("wpa_ctrl_open2 open success \n");
    }
    r.push_back("wifi_connect_to_supplicant Success!\n");
    r.push_back("attach monitor connection Success!\n");
    r.push_back("set_wifi_started seted wifi_started statu: 1\n");
    return r;
}

// wifi_open on a fresh board: wlan0 raised, no daemon running yet, so one is
// started and both connections open.
inline std::vector<std::string> fresh_open_reports(pid_t pid = getpid()) {
    std::vector<std::string> r = {kRaised,
                                  "getPidsForCommandName exit commandName wpa_supplicant pid 0\n",
                                  "supplicant started successfully\n"};
    for (const std::string &m : connect_reports(1, pid)) {
        r.push_back(m);
    }
    return r;
}

inline std::vector<std::string> close_reports() {
    return {"remove driver now\n", "free connection\n",
            "set_wifi_started seted wifi_started statu: 0\n"};
}

inline std::string not_connected(const std::string &command) {
    return "Not connected to wpa_supplicant - \"" + command + "\" command dropped.\n";
}

// The daemon's start records so far.
inline std::vector<board::DaemonEvent> daemon_starts() {
    std::vector<board::DaemonEvent> found;
    for (const board::DaemonEvent &e : board::daemon_events()) {
        if (e.event == "start") {
            found.push_back(e);
        }
    }
    return found;
}

// What a "PING" on the command connection gives: result, reply and reports.
struct Ping {
    int ret;
    std::string reply;
    std::string printed;
};

inline Ping ping() {
    char reply[64];
    memset(reply, 'x', sizeof reply);
    size_t len = sizeof reply;
    board::CapturedStdout out;
    Ping p;
    p.ret = wifi_command("PING", reply, &len);
    p.reply = p.ret == 0 ? std::string(reply, len) : std::string();
    p.printed = out.text();
    return p;
}

} // namespace module_test
