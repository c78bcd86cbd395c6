// perf_station: the station's part of the benchmark (scripts/bench.sh). Runs
// the station over 1, 4 and 16 simulated boards at once and prints boards per
// hour against the ideal that the boards' required pauses allow, and the
// station's own CPU time per board (its threads, not the boards it started).
// It measures; it passes or fails nothing (exit 0 unless a run could not be
// made).
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

std::string write_station(const Options &o, const std::string &dir, int boards) {
    // Makes one level only, so the work directory has to exist already; main creates it before the
    // first round.
    mkdir(dir.c_str(), 0755);
    // The unnamed stream is closed at the end of this statement, so the limits file is complete
    // before the station file is begun.
    std::ofstream(dir + "/limits.toml") << "[bands]\nrequired = [\"2.4\", \"5\"]\n";
    std::ofstream f(dir + "/station.toml");
    // Setting parallel to the number of boards lets the whole batch run at once, and with no
    // retries a failed board is not hidden by a second attempt that would lengthen the batch.
    f << "station = \"bench\"\nlimits = \"limits.toml\"\nparallel = " << boards
      << "\ntimeout_s = 120\nretries = 0\ndatabase = \"sqlite:line.db\"\n";
    // env puts the scenario into the environment of board_run and what it starts; the words after
    // -- are the host's command line.
    std::vector<std::string> command = {
        "env",   "WPA_STANDIN_SCENARIO=" + o.scenario, o.board_run, "--lib", o.lib, "--", o.host,
        "--json"};
    // The words in braces are written out literally, so one command serves all the boards of the
    // file.
    for (const char *word : {"--station", "{station}", "--board-id", "{board}", "--limits",
                             "{limits}", "1", "2", "8", "9", "4"}) {
        command.emplace_back(word);
    }
    f << "command = [";
    for (size_t i = 0; i < command.size(); ++i) {
        f << (i ? ", " : "") << perf::toml_string(command[i]);
    }
    f << "]\n";
    for (int b = 1; b <= boards; ++b) {
        char id[16];
        snprintf(id, sizeof id, "b%02d", b);
        f << "\n[[board]]\nid = \"" << id << "\"\n";
    }
    // The stream f is closed as the function returns, so the caller can hand this path to the
    // station at once.
    return dir + "/station.toml";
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
    // Keyed by boards at once, with one value for each round that succeeded. The three are filled
    // together, so their lists for a size have equal length.
    std::map<int, std::vector<double>> wall, own_per_board, children_per_board;
    int failures = 0;
    for (const int n : o.sizes) {
        for (int r = 0; r < o.runs; ++r) {
            const std::string dir =
                o.work + "/station-" + std::to_string(n) + "-" + std::to_string(r);
            std::error_code ignored;
            // Clears what an earlier benchmark left, line.db included, so each round starts on a
            // new database.
            std::filesystem::remove_all(dir, ignored);
            std::fprintf(stderr, "perf_station: %d board(s) at once, round %d\n", n, r + 1);
            const perf::Measured b = perf::run_measured(
                {o.station, "run", write_station(o, dir, n)}, dir + "/station.log");
            // A failed round is left out of all three lists and the rest go on, so a figure may
            // rest on fewer batches than asked for; the count turns the exit status to 1 at the
            // end. A negative CPU time is treated the same way.
            if (b.status != 0 || b.own_cpu_ms < 0) {
                std::fprintf(stderr, "perf_station: the station exited %d (see %s/station.log)\n",
                             b.status, dir.c_str());
                ++failures;
                continue;
            }
            wall[n].push_back(b.wall_s);
            // The CPU time comes in whole clock ticks per batch, so dividing by n also refines the
            // step: a 10 ms tick over 16 boards is about 0.6 ms a board.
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
        // Sixteen boards in 3.2 s make 18 000 an hour against an ideal of 19 200, a share of 93.75
        // %. The number of boards cancels out, so the share needs only the pause and the wall
        // time.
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
    // Sizes 1 and 16 are looked up even when --sizes left them out; the map then gives an empty
    // list, and the row shows a dash instead of a ratio.
    const perf::Stats one = perf::stats(wall[1]);
    const perf::Stats sixteen = perf::stats(wall[16]);
    const bool both = one.n > 0 && sixteen.n > 0;
    // The ratio is formed only when both sizes have a round. With a median of 3.5 s for one board,
    // sixteen may take up to 4.2 s.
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
    // Only rounds that failed count here; a missed target still exits with 0.
    return failures == 0 ? 0 : 1;
}
