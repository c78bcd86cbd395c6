// perf_ssh: the station's cost of reaching boards over ssh (scripts/bench.sh).
// Simulated boards serving ssh with a real sshd each, in network namespaces
// made for the run (bench/ssh/ssh-boards.sh). Measures the station's wall
// and own CPU time per attempt of a command that does nothing, run locally
// and over ssh, through the board's reused master connection and with a
// connection of its own; then 16 boards over ssh at once against one, each
// running the host's test. It measures; it passes or fails nothing (exit 0
// unless a run could not be made).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/perf/figures.h"
#include "bench/perf/process.h"

namespace {

// The host's run on a board waits out the open's three pauses of 1 s.
constexpr double kBoardPausesS = 3.0;

struct Options {
    std::string station, board_run, lib, host, scenario, boards_script, work;
    int attempts = 20; // per batch of one board, for the cost per attempt
    int runs = 3;
};

// `boards` boards b01... of one station file; over ssh when `ssh_dir` is
// given (ssh-boards.sh gives the n-th board 10.201.n.2).
std::string write_station(const std::string &dir, const std::string &ssh_dir, int boards,
                          int retries, const std::vector<std::string> &command) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/limits.toml") << "[bands]\nrequired = [\"2.4\", \"5\"]\n";
    std::ofstream f(dir + "/station.toml");
    f << "station = \"bench\"\nlimits = \"limits.toml\"\nparallel = " << boards
      << "\ntimeout_s = 120\nretries = " << retries << "\ndatabase = \"sqlite:line.db\"\n";
    f << "command = [";
    for (size_t i = 0; i < command.size(); ++i) {
        f << (i ? ", " : "") << perf::toml_string(command[i]);
    }
    f << "]\n";
    if (!ssh_dir.empty()) {
        f << "\n[ssh]\nkey = " << perf::toml_string(ssh_dir + "/station_key")
          << "\nknown_hosts = " << perf::toml_string(ssh_dir + "/known_hosts") << "\n";
    }
    for (int b = 1; b <= boards; ++b) {
        char id[16];
        snprintf(id, sizeof id, "b%02d", b);
        f << "\n[[board]]\nid = \"" << id << "\"\n";
        if (!ssh_dir.empty()) {
            f << "host = \"10.201." << b << ".2\"\nuser = \"root\"\n";
        }
    }
    return dir + "/station.toml";
}

struct Way {
    const char *name;
    bool ssh;
};

} // namespace

int main(int argc, char **argv) {
    Options o;
    CLI::App app{"perf_ssh: the station over ssh against a local command"};
    app.add_option("--station", o.station, "merrow-station")->required();
    app.add_option("--board-run", o.board_run, "the simulated board's board-run")->required();
    app.add_option("--lib", o.lib, "the libmerrow.so the boards load")->required();
    app.add_option("--service-host", o.host, "morve-host")->required();
    app.add_option("--scenario", o.scenario, "the daemon stand-in's scenario")->required();
    app.add_option("--ssh-boards", o.boards_script, "bench/ssh/ssh-boards.sh")->required();
    app.add_option("--work", o.work, "where the boards, station files and databases go")
        ->required();
    app.add_option("--runs", o.runs, "batches per figure")->check(CLI::PositiveNumber);
    app.add_option("--attempts", o.attempts, "attempts per batch for the cost per attempt")
        ->check(CLI::Range(2, 1000));
    CLI11_PARSE(app, argc, argv);

    std::error_code ignored;
    std::filesystem::remove_all(o.work, ignored);
    std::filesystem::create_directories(o.work);
    const std::string boards = o.work + "/ssh";
    std::filesystem::create_directories(boards);
    {
        std::ofstream list(o.work + "/boards");
        for (int b = 1; b <= 16; ++b) {
            list << "b" << (b < 10 ? "0" : "") << b << " " << o.scenario << " veth\n";
        }
    }
    setenv("BOARD_RUN", o.board_run.c_str(), 1);
    setenv("MERROW_LIBRARY", o.lib.c_str(), 1);
    setenv("MORVE_HOST", o.host.c_str(), 1);
    const perf::Measured up = perf::run_measured({"sh", "-c", "exec bash \"$0\" up \"$1\" <\"$2\"",
                                                  o.boards_script, boards, o.work + "/boards"},
                                                 o.work + "/boards.log");
    if (up.status != 0) {
        std::fprintf(stderr, "perf_ssh: the boards did not come up (see %s/boards.log)\n",
                     o.work.c_str());
        return 1;
    }
    auto in_line = [&](const std::string &file) {
        return std::vector<std::string>{"bash", o.boards_script, "exec", boards,
                                        "--",   o.station,       "run",  file};
    };

    int failures = 0;
    // The cost per attempt: a batch of one attempt (its own connection
    // over ssh) and one of many (the attempts after the first reuse it).
    const Way ways[] = {{"local command", false}, {"over ssh", true}};
    std::map<std::string, std::vector<double>> one_s, one_cpu, reused_s, reused_cpu;
    for (const Way &w : ways) {
        for (int r = 0; r < o.runs; ++r) {
            const std::string dir =
                o.work + "/attempts-" + (w.ssh ? "ssh-" : "local-") + std::to_string(r);
            std::fprintf(stderr, "perf_ssh: %s, round %d\n", w.name, r + 1);
            // "true" gives no record: an ERROR, tried again as often as asked.
            const std::string one =
                write_station(dir + "/one", w.ssh ? boards : "", 1, 0, {"true"});
            const std::string many =
                write_station(dir + "/many", w.ssh ? boards : "", 1, o.attempts - 1, {"true"});
            const perf::Measured a = perf::run_measured(
                w.ssh ? in_line(one) : std::vector<std::string>{o.station, "run", one},
                dir + "/one.log");
            const perf::Measured b = perf::run_measured(
                w.ssh ? in_line(many) : std::vector<std::string>{o.station, "run", many},
                dir + "/many.log");
            // Status 3: every attempt an ERROR (no-record), as meant.
            if (a.status != 3 || b.status != 3 || a.own_cpu_ms < 0 || b.own_cpu_ms < 0) {
                std::fprintf(stderr, "perf_ssh: the station exited %d and %d (see %s)\n", a.status,
                             b.status, dir.c_str());
                ++failures;
                continue;
            }
            one_s[w.name].push_back(1000 * a.wall_s);
            one_cpu[w.name].push_back(a.own_cpu_ms);
            reused_s[w.name].push_back(1000 * (b.wall_s - a.wall_s) / (o.attempts - 1));
            reused_cpu[w.name].push_back((b.own_cpu_ms - a.own_cpu_ms) / (o.attempts - 1));
        }
    }

    // 1 and 16 boards over ssh at once, each the host's whole test.
    std::vector<std::string> host_command = {
        "morve-host", "--json", "--station", "{station}", "--board-id", "{board}", "--limits",
        "{limits}",   "1",      "2",         "8",         "9",          "4"};
    std::map<int, std::vector<double>> wall;
    for (const int n : {1, 16}) {
        for (int r = 0; r < o.runs; ++r) {
            const std::string dir =
                o.work + "/boards-" + std::to_string(n) + "-" + std::to_string(r);
            std::fprintf(stderr, "perf_ssh: %d board(s) over ssh at once, round %d\n", n, r + 1);
            const perf::Measured b = perf::run_measured(
                in_line(write_station(dir, boards, n, 0, host_command)), dir + "/station.log");
            if (b.status != 0) {
                std::fprintf(stderr, "perf_ssh: the station exited %d (see %s/station.log)\n",
                             b.status, dir.c_str());
                ++failures;
                continue;
            }
            wall[n].push_back(b.wall_s);
        }
    }
    perf::run_measured({"bash", o.boards_script, "down", boards}, o.work + "/boards.log");

    std::printf("\nThe station over ssh: simulated boards each serving ssh with a real sshd, in "
                "network namespaces of the run's own; %d batch(es) per figure.\nA command that "
                "does nothing (\"true\"): one attempt per batch (over ssh its own connection), "
                "then %d attempts of one board in one batch (the %d after the first through its "
                "master connection), each figure the difference.\n",
                o.runs, o.attempts, o.attempts - 1);
    perf::Table t({"Board reached by", "first attempt: wall ms", "station's own CPU ms",
                   "each further attempt: wall ms", "station's own CPU ms"});
    for (const Way &w : ways) {
        t.add({w.name, perf::cell(perf::stats(one_s[w.name]), 1),
               perf::cell(perf::stats(one_cpu[w.name]), 1),
               perf::cell(perf::stats(reused_s[w.name]), 1),
               perf::cell(perf::stats(reused_cpu[w.name]), 2)});
    }
    t.print("Cost per attempt");

    perf::Table b(
        {"Boards over ssh at once", "batch wall s", "boards per hour", "ideal boards per hour"});
    for (const int n : {1, 16}) {
        std::vector<double> per_hour;
        for (const double s : wall[n]) {
            per_hour.push_back(3600.0 * n / s);
        }
        b.add({std::to_string(n), perf::cell(perf::stats(wall[n]), 2),
               perf::cell(perf::stats(per_hour), 0), perf::fmt(0, 3600.0 * n / kBoardPausesS)});
    }
    b.print("Boards over ssh");

    perf::Table targets({"Target", "measured (median)", "limit", "result"});
    const perf::Stats reused = perf::stats(reused_s["over ssh"]);
    const perf::Stats local = perf::stats(reused_s["local command"]);
    const bool both = reused.n > 0 && local.n > 0;
    targets.add({"an attempt over ssh's reused connection, beyond a local command",
                 both ? perf::fmt(1, reused.median - local.median) + " ms" : "-", "< 50 ms",
                 perf::verdict(both, both && reused.median - local.median < 50)});
    const perf::Stats one = perf::stats(wall[1]);
    const perf::Stats sixteen = perf::stats(wall[16]);
    const bool boards_both = one.n > 0 && sixteen.n > 0;
    targets.add({"16 boards over ssh at once against one, wall time",
                 boards_both ? perf::fmt(2, sixteen.median / one.median) + " x" : "-", "<= 1.2 x",
                 perf::verdict(boards_both, boards_both && sixteen.median <= 1.2 * one.median)});
    targets.print("Targets over ssh");
    return failures == 0 ? 0 : 1;
}
