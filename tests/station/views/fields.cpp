#include "tests/station/views/fields.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "tests/station/storage/records.h"

namespace views_test {

using nlohmann::json;

json full_record(const std::string &run_id) {
    storage_test::RunSpec run;
    run.id = run_id;
    run.outcome = "FAIL";
    run.cause = "no-5ghz-ap";
    run.last_output = "no access point on 5 GHz\n";
    run.limits.push_back({{"kind", "reference"},
                          {"name", "ap-0"},
                          {"band", "2.4"},
                          {"ssid", "ap-0"},
                          {"bssid", "02:00:00:00:00:00"},
                          {"step", "scan"},
                          {"measured", -40},
                          {"unit", "dBm"},
                          {"min", -70},
                          {"max", -10},
                          {"outcome", "PASS"}});
    json record = storage_test::make_record(run);
    record["board"]["machine_id"] = "0123456789abcdef0123456789abcdef";
    record["board"]["serial"] = "SN-0001";
    record["limits_file"] = "limits.toml";
    record["log"] = "what the board printed\n";
    return record;
}

const std::vector<std::string> &nullable_fields() {
    // A plug-in's own fields before the plug-in, so that "all" can null both.
    static const std::vector<std::string> fields = {
        "/station",
        "/board/id",
        "/board/mac",
        "/board/machine_id",
        "/board/serial",
        "/board/hostname",
        "/plugin/path",
        "/plugin/build_id",
        "/plugin/package_version",
        "/plugin",
        "/limits_file",
        "/steps/2/command",
        "/steps/2/returned",
        "/steps/2/result",
        "/steps/2/cause",
        "/measurements/access_points/0/ssid",
        "/measurements/access_points/0/frequency",
        "/measurements/access_points/0/band",
        "/measurements/access_points/0/signal",
        "/measurements/wifi5g_capable",
        "/limits/0/band",
        "/limits/0/ssid",
        "/limits/0/bssid",
        "/limits/0/step",
        "/limits/0/measured",
        "/limits/0/min",
        "/limits/0/max",
        "/cause",
        "/log",
    };
    return fields;
}

json with_null(json record, const std::string &pointer) {
    if (pointer == "all") {
        for (const auto &field : nullable_fields())
            record[json::json_pointer(field)] = nullptr;
        return record;
    }
    record[json::json_pointer(pointer)] = nullptr;
    return record;
}

bool terminal_safe(const std::string &out) {
    return out.find('\x1b') == std::string::npos && out.find('\x07') == std::string::npos;
}

board::Result station(const std::vector<std::string> &args) {
    std::vector<std::string> argv{MERROW_STATION};
    argv.insert(argv.end(), args.begin(), args.end());
    board::Spawned run(argv);
    return run.finish(120);
}

board::Result station_on_terminal(const std::vector<std::string> &args, unsigned short cols,
                                  const board::Env &env) {
    std::vector<std::string> argv{MERROW_STATION};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    cargv.reserve(argv.size() + 1);
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    winsize size{};
    size.ws_row = 50;
    size.ws_col = cols;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    board::Result result;
    if (pid < 0)
        return result;
    if (pid == 0) {
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    // A station that hangs is a failure, found by this generous deadline.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EIO: every holder of the terminal has gone
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool valid_records(const std::string &text, const std::string &dir, std::string &why) {
    const std::string file = dir + "/records.jsonl";
    std::ofstream(file) << text;
    board::Spawned check({"python3", VALIDATE_RECORD, file});
    const board::Result r = check.finish(120);
    why = r.out + r.err;
    return r.status == 0;
}

} // namespace views_test
