// wpa_supplicant_standin: stands in for the Wi-Fi client daemon on the
// simulated board. Started with the daemon's own command line, it serves the
// control socket as the scenario in WPA_STANDIN_SCENARIO says and records
// every command in the board's daemon log.
#include "command_line.h"
#include "control_socket.h"
#include "daemon.h"
#include "daemon_log.h"
#include "scenario.h"

#include <net/if.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace {

// The real daemon's status when it cannot start on its interface or socket.
constexpr int cannot_start = 255;

bool interface_exists(const std::string &interface) {
    return access(("/sys/class/net/" + interface).c_str(), F_OK) == 0;
}

bool interface_is_up(const std::string &interface) {
    std::ifstream in("/sys/class/net/" + interface + "/flags");
    std::string flags;
    if (!(in >> flags))
        return false;
    return (strtoul(flags.c_str(), nullptr, 0) & IFF_UP) != 0;
}

int refuse(standin::DaemonLog &log, const std::string &reason, int status = 1) {
    log.write("exit", reason, {{"status", status}});
    return status;
}

} // namespace

int main(int argc, char **argv) {
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "wpa_supplicant";
    standin::DaemonLog log;
    if (!log.open_from_environment()) {
        fprintf(stderr, "%s: cannot open the log %s: %s\n", program, log.path().c_str(),
                strerror(errno));
        return 1;
    }

    std::vector<std::string> args = standin::argv_strings(argc, argv);
    std::string command_line;
    for (const std::string &arg : args)
        command_line += (command_line.empty() ? "" : " ") + arg;
    int usage_status = cannot_start;
    std::optional<standin::Options> options =
        standin::parse_command_line(argc, argv, &usage_status);

    std::optional<standin::Scenario> scenario;
    std::string scenario_error;
    try {
        scenario = standin::load_scenario_from_environment();
    } catch (const standin::ScenarioError &e) {
        scenario_error = e.what();
    }

    log.write("start", command_line,
              {{"argv", args},
               {"pid", getpid()},
               {"wlan0_up", interface_is_up(options ? options->interface : "wlan0")},
               {"scenario", scenario ? scenario->source : ""}});
    if (!options)
        return refuse(log, "usage", usage_status);
    if (!scenario) {
        fprintf(stderr, "%s: bad scenario: %s\n", program, scenario_error.c_str());
        return refuse(log, "scenario: " + scenario_error);
    }

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd < 0) {
        fprintf(stderr, "%s: signalfd: %s\n", program, strerror(errno));
        return refuse(log, std::string("signalfd: ") + strerror(errno));
    }

    // As the real daemon, which sets up the interface before the socket.
    if (!interface_exists(options->interface)) {
        fprintf(stderr, "%s: no interface %s\n", program, options->interface.c_str());
        return refuse(log, "no interface " + options->interface, cannot_start);
    }
    standin::ControlSocket socket;
    std::string error;
    if (!socket.open(options->ctrl_dir, options->interface, error)) {
        fprintf(stderr, "%s: %s\n", program, error.c_str());
        return refuse(log, error, cannot_start);
    }

    standin::Daemon daemon(std::move(*scenario), socket, log);
    std::string reason = daemon.run(signal_fd);
    // Gone from the file system before the record says so.
    socket.close();
    close(signal_fd);
    log.write("exit", reason, {{"status", 0}});
    return 0;
}
