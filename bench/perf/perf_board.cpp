// perf_board: the board side of the benchmark, run inside board-run. Without
// --step it runs one round: the radio steps in a fresh process with no daemon
// running (so wifi_open starts it) and again with the daemon running, then
// the whole AT run, the frame sequence through the service host and a console
// session, each in a process of its own with the allocation probe preloaded.
// Every measurement is appended to --out as one JSON line.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/perf/measure.h"
#include "host/morve.h"
#include "module/wifi_vrek.h"

extern char **environ;

namespace {

constexpr const char *library_path = "/usr/lib/quillon/libmerrow.so";
constexpr const char *daemon_socket = "/var/run/wpa_supplicant/wlan0";

struct Options {
    std::string out;
    std::string step;
    std::string probe;
    std::string console;
    std::string service_host;
};

void *open_library() {
    void *lib = dlopen(library_path, RTLD_LAZY);
    if (lib == nullptr) {
        std::fprintf(stderr, "perf_board: %s\n", dlerror());
    }
    return lib;
}

template <typename Fn> Fn symbol(void *lib, const char *name) {
    void *sym = dlsym(lib, name);
    if (sym == nullptr) {
        std::fprintf(stderr, "perf_board: %s not found\n", name);
    }
    return reinterpret_cast<Fn>(sym);
}

nlohmann::json labelled(nlohmann::json record, const std::string &what, const std::string &how) {
    record["what"] = what;
    record["case"] = how;
    return record;
}

// wifi_open (daemon started, or found running), the scan, every encoding of
// the table, the band check and wifi_close.
int step_radio(const Options &o) {
    void *lib = open_library();
    if (lib == nullptr) {
        return 1;
    }
    auto wifi_open = symbol<int (*)()>(lib, "wifi_open");
    auto wifi_scan = symbol<int (*)()>(lib, "wifi_scanAP");
    auto wifi_show = symbol<int (*)(unsigned, char *)>(lib, "wifi_show_result");
    auto wifi_check = symbol<int (*)()>(lib, "wifi_ap_type_check");
    auto wifi_close = symbol<int (*)()>(lib, "wifi_close");
    if (!wifi_open || !wifi_scan || !wifi_show || !wifi_check || !wifi_close) {
        return 1;
    }

    const bool running = access(daemon_socket, F_OK) == 0;
    const std::string open_case = running ? "daemon running" : "daemon started";
    std::vector<nlohmann::json> records;
    records.push_back(labelled(perf::measure(wifi_open), "wifi_open", open_case));
    records.push_back(labelled(perf::measure(wifi_scan), "wifi_scanAP", ""));
    static char work[2048];
    for (const unsigned type : {3U, 5U, 6U, 8U}) {
        std::memset(work, 0, sizeof work);
        records.push_back(labelled(perf::measure([&] { return wifi_show(type, work); }),
                                   "wifi_show_result", "type " + std::to_string(type)));
    }
    records.push_back(labelled(perf::measure(wifi_check), "wifi_ap_type_check", ""));
    records.push_back(labelled(perf::measure(wifi_close), "wifi_close", ""));
    std::fflush(stdout);
    for (const auto &r : records) {
        perf::append_line(o.out, r);
    }
    return 0;
}

// A request frame with command byte `command`: delimiter, header (sequence
// number, length, type 0x38, subtype 0x10), the command and the delimiter.
std::array<char, WIFI_DIAG_REQ_MIN> frame(unsigned char command) {
    return {0x7e, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x38, 0x10, static_cast<char>(command), 0x7e};
}

// As the service calls the module: registration, one whole AT run through
// the AT entry (the daemon is running), then one frame per show type through
// the frame entry on the table the run left.
int step_service(const Options &o) {
    void *lib = open_library();
    if (lib == nullptr) {
        return 1;
    }
    auto register_module = symbol<void (*)(eng_callback *, int *)>(lib, "register_this_module_ext");
    if (!register_module) {
        return 1;
    }
    eng_callback reg[2] = {};
    int num = 0;
    register_module(reg, &num);
    if (num != 2 || reg[0].eng_diag_func == nullptr || reg[1].eng_linuxcmd_func == nullptr) {
        std::fprintf(stderr, "perf_board: registration gave %d entries\n", num);
        return 1;
    }

    std::vector<nlohmann::json> records;
    static char at_req[] = "AT+WIFITEST";
    static char at_rsp[2048];
    records.push_back(labelled(
        perf::measure([&] { return reg[1].eng_linuxcmd_func(at_req, at_rsp); }), "at_run", ""));
    static char rsp[WIFI_DIAG_RSP_MAX];
    for (const unsigned char type : {3, 5, 6, 8}) {
        auto req = frame(type);
        records.push_back(labelled(perf::measure([&] {
                                       return reg[0].eng_diag_func(req.data(), req.size(), rsp,
                                                                   sizeof rsp);
                                   }),
                                   "frame", "type " + std::to_string(type)));
    }
    std::fflush(stdout);
    for (const auto &r : records) {
        perf::append_line(o.out, r);
    }
    return 0;
}

double now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (static_cast<double>(t.tv_sec) * 1e3) + (static_cast<double>(t.tv_nsec) / 1e6);
}

// The environment of a probed program: ours, with the probe preloaded and told
// where to write and under which label.
std::vector<std::string> probed_env(const Options &o, const std::string &label) {
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    env.push_back("LD_PRELOAD=" + o.probe);
    env.push_back("PERF_PROBE_OUT=" + o.out);
    env.push_back("PERF_PROBE_LABEL=" + label);
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Records a finished program's wall time and exit status.
int finished(const Options &o, const std::string &label, pid_t pid, double start,
             const std::string &log) {
    int status = 0;
    waitpid(pid, &status, 0);
    const double wall = now_ms() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    perf::append_line(o.out,
                      {{"what", "process"}, {"case", label}, {"wall_ms", wall}, {"ret", code}});
    if (code != 0) {
        std::fprintf(stderr, "perf_board: %s exited with %d (output in %s)\n", label.c_str(), code,
                     log.c_str());
    }
    return code;
}

// Runs a program with the probe preloaded (label `label`), its standard input
// from `input` and its output appended to `log`; records its wall time and
// exit status. The probe appends the process's own record when it exits.
int run_probed(const Options &o, const std::string &label, std::vector<std::string> argv,
               const std::string &input, const std::string &log) {
    std::vector<std::string> env = probed_env(o, label);
    std::vector<char *> envp = pointers(env);
    std::vector<char *> argp = pointers(argv);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const double start = now_ms();
    pid_t pid = 0;
    const int err = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        std::fprintf(stderr, "perf_board: cannot run %s: %s\n", argp[0], std::strerror(err));
        return -1;
    }
    return finished(o, label, pid, start, log);
}

// The same on a terminal of its own (a pseudo-terminal, as an operator's),
// typing `keys` into it and copying what it shows to `log`.
int run_probed_on_terminal(const Options &o, const std::string &label,
                           std::vector<std::string> argv, const std::string &keys,
                           const std::string &log) {
    std::vector<std::string> env = probed_env(o, label);
    std::vector<char *> envp = pointers(env);
    std::vector<char *> argp = pointers(argv);
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave, sizeof slave) != 0) {
        std::fprintf(stderr, "perf_board: no pseudo-terminal: %s\n", std::strerror(errno));
        return -1;
    }
    const double start = now_ms();
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = open(slave, O_RDWR); // becomes the controlling terminal
        if (fd < 0) {
            _exit(126);
        }
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) {
        close(master);
        return -1;
    }
    [[maybe_unused]] const ssize_t typed = write(master, keys.data(), keys.size());
    std::FILE *shown = std::fopen(log.c_str(), "a");
    char buf[4096];
    for (;;) { // until the terminal closes: EIO once the program has ended
        const ssize_t got = read(master, buf, sizeof buf);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        if (shown != nullptr) {
            std::fwrite(buf, 1, static_cast<size_t>(got), shown);
        }
    }
    if (shown != nullptr) {
        std::fclose(shown);
    }
    close(master);
    return finished(o, label, pid, start, log);
}

int round(const Options &o) {
    const std::string self = "/proc/self/exe";
    const std::string board =
        std::getenv("BOARD_DIR") != nullptr ? std::getenv("BOARD_DIR") : "/tmp";
    const std::string log = board + "/perf.log";
    const auto step = [&](const std::string &name, const std::string &label) {
        return run_probed(o, label, {self, "--out", o.out, "--step", name}, "/dev/null", log);
    };
    int failed = 0;
    failed |= step("radio", "radio, daemon started") != 0 ? 1 : 0;
    failed |= step("radio", "radio, daemon running") != 0 ? 1 : 0;
    failed |= step("service", "service entries") != 0 ? 1 : 0;
    if (!o.service_host.empty()) {
        // One whole frame sequence: open, scan, every show type, band check, close.
        failed |=
            run_probed(o, "service host", {o.service_host, "1", "2", "3", "5", "6", "8", "9", "4"},
                       "/dev/null", log) != 0
                ? 1
                : 0;
    }
    if (!o.console.empty()) {
        // A whole session typed on its terminal: Enter past the menu, every
        // operation, then q.
        failed |= run_probed_on_terminal(o, "console", {o.console},
                                         "\n1\n2\n3\n5\n6\n7\n8\n9\n4\nq\n", log) != 0
                      ? 1
                      : 0;
    }
    return failed;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"perf_board: one round of the benchmark on the simulated board"};
    Options o;
    app.add_option("--out", o.out, "file the JSON records are appended to")->required();
    app.add_option("--step", o.step, "run one step in this process: radio, service");
    app.add_option("--probe", o.probe, "the allocation probe to preload");
    app.add_option("--console", o.console, "the test console");
    app.add_option("--service-host", o.service_host, "the service host program");
    CLI11_PARSE(app, argc, argv);

    if (o.step == "radio") {
        return step_radio(o);
    }
    if (o.step == "service") {
        return step_service(o);
    }
    if (!o.step.empty()) {
        std::fprintf(stderr, "perf_board: unknown step %s\n", o.step.c_str());
        return 2;
    }
    if (o.probe.empty()) {
        std::fprintf(stderr, "perf_board: --probe is needed for a round\n");
        return 2;
    }
    return round(o);
}
