// perf_station: the station's part of the benchmark (scripts/bench.sh). Runs
// the station over 1, 4 and 16 simulated boards at once and prints boards per
// hour against the ideal that the boards' required pauses allow, and the
// station's own CPU time per board (its threads, not the boards it started).
// It measures; it passes or fails nothing (exit 0 unless a run could not be
// made).
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/perf/figures.h"
#include "bench/perf/process.h"

namespace {

// Each board's run (open, scan, listing, band check, close on a fresh board, the
// stand-in answering at once) must wait out the open's three pauses: 1 s
// after raising wlan0, 1 s for the daemon it starts, 1 s before connecting.
constexpr double kBoardPausesS = 3.0;

struct Options {
    std::string station; // merrow-station
    std::string board_run;
    std::string lib;      // the library the boards load
    std::string host;     // morve-host
    std::string scenario; // the stand-in's scenario
    std::string work;
    std::vector<int> sizes = {1, 4, 16};
    int runs = 3;
};

struct Batch {
    double wall_s = 0;
    double own_cpu_ms = 0;      // the station's own threads
    double children_cpu_ms = 0; // the boards it started and waited for
    int status = -1;
};

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A TOML basic string.
std::string toml_string(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string write_station(const Options &o, const std::string &dir, int boards) {
    mkdir(dir.c_str(), 0755);
    std::ofstream(dir + "/limits.toml") << "[bands]\nrequired = [\"2.4\", \"5\"]\n";
    std::ofstream f(dir + "/station.toml");
    f << "station = \"bench\"\nlimits = \"limits.toml\"\nparallel = " << boards
      << "\ntimeout_s = 120\nretries = 0\ndatabase = \"sqlite:line.db\"\n";
    std::vector<std::string> command = {
        "env",   "WPA_STANDIN_SCENARIO=" + o.scenario, o.board_run, "--lib", o.lib, "--", o.host,
        "--json"};
    for (const char *word : {"--station", "{station}", "--board-id", "{board}", "--limits",
                             "{limits}", "1", "2", "8", "9", "4"}) {
        command.emplace_back(word);
    }
    f << "command = [";
    for (size_t i = 0; i < command.size(); ++i) {
        f << (i ? ", " : "") << toml_string(command[i]);
    }
    f << "]\n";
    for (int b = 1; b <= boards; ++b) {
        char id[16];
        snprintf(id, sizeof id, "b%02d", b);
        f << "\n[[board]]\nid = \"" << id << "\"\n";
    }
    return dir + "/station.toml";
}

// Fields 14 and 15 (own user and system time) and 16 and 17 (the children
// waited for) of /proc/PID/stat, in milliseconds.
bool cpu_of(pid_t pid, double &own_ms, double &children_ms) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string w; fields >> w;) {
        f.push_back(w);
    }
    // Fields counted from 3 (the state) after the command's name.
    if (f.size() < 15) {
        return false;
    }
    const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    own_ms = (std::stod(f[11]) + std::stod(f[12])) * tick_ms;
    children_ms = (std::stod(f[13]) + std::stod(f[14])) * tick_ms;
    return true;
}

// Runs the station over the file; its CPU time is read while it is a zombie,
// before it is reaped, so that the boards' time is kept apart from its own.
Batch run_station(const Options &o, const std::string &station_file, const std::string &log) {
    Batch b;
    const double start = now_s();
    const pid_t pid = perf::start_logged({o.station, "run", station_file}, log);
    if (pid < 0) {
        return b;
    }
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    b.wall_s = now_s() - start;
    if (!cpu_of(pid, b.own_cpu_ms, b.children_cpu_ms)) {
        b.own_cpu_ms = -1;
    }
    b.status = perf::exit_status_of(pid);
    return b;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    CLI::App app{"perf_station: the station over simulated boards, 1, 4 and 16 at once"};
    app.add_option("--station", o.station, "merrow-station")->required();
    app.add_option("--board-run", o.board_run, "the simulated board's board-run")->required();
    app.add_option("--lib", o.lib, "the libmerrow.so the boards load")->required();
    app.add_option("--service-host", o.host, "morve-host")->required();
    app.add_option("--scenario", o.scenario, "the daemon stand-in's scenario")->required();
    app.add_option("--work", o.work, "where the station files and databases go")->required();
    app.add_option("--runs", o.runs, "batches per size")->check(CLI::PositiveNumber);
    app.add_option("--sizes", o.sizes, "boards at once")->delimiter(',');
    CLI11_PARSE(app, argc, argv);

    std::filesystem::create_directories(o.work);
    std::map<int, std::vector<double>> wall, own_per_board, children_per_board;
    int failures = 0;
    for (const int n : o.sizes) {
        for (int r = 0; r < o.runs; ++r) {
            const std::string dir =
                o.work + "/station-" + std::to_string(n) + "-" + std::to_string(r);
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
            std::fprintf(stderr, "perf_station: %d board(s) at once, round %d\n", n, r + 1);
            const Batch b = run_station(o, write_station(o, dir, n), dir + "/station.log");
            if (b.status != 0 || b.own_cpu_ms < 0) {
                std::fprintf(stderr, "perf_station: the station exited %d (see %s/station.log)\n",
                             b.status, dir.c_str());
                ++failures;
                continue;
            }
            wall[n].push_back(b.wall_s);
            own_per_board[n].push_back(b.own_cpu_ms / n);
            children_per_board[n].push_back(b.children_cpu_ms / n);
        }
    }

    std::printf("\nThe station over simulated boards (open, scan, show-all, band check, close; the "
                "stand-in "
                "answering at once), %d batch(es) per size.\nIdeal: each board waits out %.0f s "
                "of required pauses, all boards at once. CPU from /proc/PID/stat in clock ticks "
                "of %.0f ms per batch.\n",
                o.runs, kBoardPausesS, 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
    perf::Table t({"Boards at once", "batch wall s", "boards per hour", "ideal boards per hour",
                   "share of the ideal", "station's own CPU ms per board",
                   "boards' CPU ms per board"});
    for (const int n : o.sizes) {
        std::vector<double> per_hour, share;
        for (const double w : wall[n]) {
            per_hour.push_back(3600.0 * n / w);
            share.push_back(100.0 * kBoardPausesS / w);
        }
        t.add({std::to_string(n), perf::cell(perf::stats(wall[n]), 2),
               perf::cell(perf::stats(per_hour), 0), perf::fmt(0, 3600.0 * n / kBoardPausesS),
               perf::cell(perf::stats(share), 1) + " %",
               perf::cell(perf::stats(own_per_board[n]), 2),
               perf::cell(perf::stats(children_per_board[n]), 1)});
    }
    t.print("Station throughput");

    perf::Table targets({"Target", "measured (median)", "limit", "result"});
    const perf::Stats one = perf::stats(wall[1]);
    const perf::Stats sixteen = perf::stats(wall[16]);
    const bool both = one.n > 0 && sixteen.n > 0;
    targets.add({"16 boards at once against one board, wall time",
                 both ? perf::fmt(2, sixteen.median / one.median) + " x" : "-", "<= 1.2 x",
                 perf::verdict(both, both && sixteen.median <= 1.2 * one.median)});
    for (const int n : o.sizes) {
        const perf::Stats cpu = perf::stats(own_per_board[n]);
        targets.add({"station's own CPU per board, " + std::to_string(n) + " at once",
                     cpu.n ? perf::fmt(2, cpu.median) + " ms" : "-", "< 20 ms",
                     perf::verdict(cpu.n > 0, cpu.median < 20)});
    }
    targets.print("Station targets");
    return failures == 0 ? 0 : 1;
}
