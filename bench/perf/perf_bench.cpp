// perf_bench: the benchmark driver (scripts/bench.sh). Runs rounds of
// perf_board on fresh simulated boards, the micro-benchmarks on a board, reads
// the board library's size, and prints one table of medians and spreads with
// the targets. It measures; it passes or fails nothing (exit 0 unless a run
// could not be made).
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <elf.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/perf/figures.h"
#include "bench/perf/process.h"

namespace {

using nlohmann::json;
using perf::cell;
using perf::fmt;
using perf::Stats;
using perf::stats;
using perf::Table;
using perf::verdict;

// An empty board_lib, console or service means that part was not given; its figures then show as
// "not measured".
struct Options {
    std::string build;     // native build tree
    std::string board_lib; // the board's stripped libmerrow.so
    std::string scenario;  // the stand-in's scenario
    std::string console;   // test console, if built
    std::string service;   // service host, if built
    std::string work;      // where records and logs go
    int runs = 5;
    double micro_min_time = 0.5;
};

// Runs argv with output to `log`; returns the exit status.
int run(const std::vector<std::string> &argv, const std::string &log) {
    // A child that could not be started yields 127, the shell's status for a command not found, so
    // callers just test for nonzero.
    const pid_t pid = perf::start_logged(argv, log);
    return pid < 0 ? 127 : perf::exit_status_of(pid);
}

// A missing file gives no records. A line that is not valid JSON throws instead of being passed
// over.
std::vector<json> read_lines(const std::string &path) {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            out.push_back(json::parse(line));
        }
    }
    return out;
}

// Records of the board rounds, by "what" and "case".
class Records {
  public:
    explicit Records(std::vector<json> all) : all_(std::move(all)) {}

    // An absent key reads as an empty string, so asking for case "" finds the records that carry
    // no case at all.
    [[nodiscard]] std::vector<json> of(const std::string &what, const std::string &how) const {
        std::vector<json> out;
        for (const auto &r : all_) {
            if (r.value("what", "") == what && r.value("case", "") == how) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Records the probe wrote at a process's exit, by label.
    [[nodiscard]] std::vector<json> exits(const std::string &label) const {
        // The probe's exit line has a label but no "what", which tells it apart from the records
        // of single calls in the same file.
        std::vector<json> out;
        for (const auto &r : all_) {
            if (!r.contains("what") && r.value("label", "") == label) {
                out.push_back(r);
            }
        }
        return out;
    }

  private:
    std::vector<json> all_;
};

// Records without the key are left out, so n can be smaller than the number of records, and is 0
// when none has it.
Stats field(const std::vector<json> &records, const std::string &key) {
    std::vector<double> v;
    for (const auto &r : records) {
        if (r.contains(key)) {
            v.push_back(r[key].get<double>());
        }
    }
    return stats(v);
}

// Allocations of one measured call, the same in every run or shown per run:
// "libmerrow.so: 3 (30, 224, 224 bytes); libc.so.6: 1 (1049 bytes)".
std::string allocations(const std::vector<json> &records) {
    // Distinct descriptions in order of first appearance. Rounds that agree collapse into one
    // text; differing rounds are joined with " | " below.
    std::vector<std::string> seen;
    for (const auto &r : records) {
        // No alloc_by means the call ran without the probe. That differs from an empty alloc_by,
        // which was measured and reads "none".
        if (!r.contains("alloc_by")) {
            continue;
        }
        std::string text;
        for (const auto &[object, sizes] : r["alloc_by"].items()) {
            text +=
                (text.empty() ? "" : "; ") + object + ": " + std::to_string(sizes.size()) + " (";
            for (size_t i = 0; i < sizes.size(); ++i) {
                text += (i == 0 ? "" : ", ") + std::to_string(sizes[i].get<size_t>());
            }
            text += " bytes)";
        }
        if (text.empty()) {
            text = "none";
        }
        if (std::find(seen.begin(), seen.end(), text) == seen.end()) {
            seen.push_back(text);
        }
    }
    std::string out;
    for (const auto &s : seen) {
        out += (out.empty() ? "" : " | ") + s;
    }
    return out.empty() ? "not measured" : out;
}

// Allocations one object made, the largest count over the runs.
size_t allocations_of(const std::vector<json> &records, const std::string &object) {
    size_t most = 0;
    for (const auto &r : records) {
        if (r.contains("alloc_by") && r["alloc_by"].contains(object)) {
            most = std::max(most, r["alloc_by"][object].size());
        }
    }
    return most;
}
// Adds up what all objects but the named one allocated in a record, then takes the largest sum
// over the runs. With libmerrow.so: 3, libc.so.6: 1 and another object: 2, leaving out
// libmerrow.so gives 3.
size_t allocations_other_than(const std::vector<json> &records, const std::string &object) {
    size_t most = 0;
    for (const auto &r : records) {
        size_t n = 0;
        if (r.contains("alloc_by")) {
            for (const auto &[o, sizes] : r["alloc_by"].items()) {
                n += o == object ? 0 : sizes.size();
            }
        }
        most = std::max(most, n);
    }
    return most;
}

// ok separates a file that could not be read as ELF64 from one whose sections are really empty.
struct ElfSize {
    bool ok = false;
    long file = 0;
    unsigned long code = 0, rodata = 0, data = 0, bss = 0;
    unsigned long max_align = 0;
};

// Allocated sections of an ELF64 file: executable ones, read-only data,
// writable data with contents, and .bss-like ones (no contents); and the
// largest LOAD alignment.
ElfSize elf_size(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header is copied out next, so the file must hold at least that many bytes. A file that
    // cannot be opened has none and ends here too.
    if (bytes.size() < sizeof(Elf64_Ehdr)) {
        return {};
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    // Both header tables must end within the file, because the loops below copy their entries
    // without another check.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shoff + static_cast<size_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > bytes.size() ||
        eh.e_phoff + static_cast<size_t>(eh.e_phnum) * sizeof(Elf64_Phdr) > bytes.size()) {
        return {};
    }
    ElfSize size;
    size.ok = true;
    size.file = static_cast<long>(bytes.size());
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        // Copied rather than cast, since nothing guarantees that an entry in the byte buffer is
        // aligned for its struct.
        std::memcpy(&sh, bytes.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        // Sections without SHF_ALLOC, such as symbol tables and debug data, are not loaded into
        // memory and do not count.
        if ((sh.sh_flags & SHF_ALLOC) == 0) {
            continue;
        }
        // The order of these tests matters. A .bss section is also writable, so it has to be
        // caught before the SHF_WRITE test or its size would be counted as data with contents.
        if (sh.sh_type == SHT_NOBITS) {
            size.bss += sh.sh_size;
        } else if ((sh.sh_flags & SHF_EXECINSTR) != 0) {
            size.code += sh.sh_size;
        } else if ((sh.sh_flags & SHF_WRITE) != 0) {
            size.data += sh.sh_size;
        } else {
            size.rodata += sh.sh_size;
        }
    }
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD) {
            // 0x10000 here means the library's segments are laid out for pages of up to 64 KiB.
            size.max_align = std::max<unsigned long>(size.max_align, ph.p_align);
        }
    }
    return size;
}

// Google Benchmark's JSON: per benchmark name, the times of its repetitions.
std::map<std::string, std::vector<double>> micro_times(const std::string &path) {
    std::map<std::string, std::vector<double>> out;
    std::ifstream in(path);
    if (!in) {
        return out;
    }
    // The last argument turns exceptions off, so a file cut short by a failed run gives a
    // discarded value and then an empty map, shown as "not measured".
    const json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.contains("benchmarks")) {
        return out;
    }
    for (const auto &b : doc["benchmarks"]) {
        // With repetitions, Google Benchmark also writes aggregate entries such as mean and
        // standard deviation. They are not samples and would distort the median and range.
        if (b.value("run_type", "") != "iteration") {
            continue;
        }
        double t = b["cpu_time"].get<double>();
        const std::string unit = b.value("time_unit", "ns");
        // Everything is converted to microseconds: 2500 ns becomes 2.5 and 0.004 ms becomes 4. A
        // time already in us stays as it is.
        t = unit == "ns" ? t / 1e3 : unit == "ms" ? t * 1e3 : unit == "s" ? t * 1e6 : t;
        // run_name is the same for all repetitions of a benchmark, so their times gather under one
        // key.
        out[b["run_name"].get<std::string>()].push_back(t);
    }
    return out;
}

// "x86_64, Linux 6.1.0, 15 cores, <CPU model>": where the figures were made.
std::string this_machine() {
    utsname u{};
    uname(&u);
    std::string model;
    std::ifstream cpuinfo("/proc/cpuinfo");
    // Stops at the first model name, as /proc/cpuinfo repeats it for each processor. Where there
    // is no such line, the model is left out of the text.
    for (std::string line; model.empty() && std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            // Skips the colon and the space after it.
            model = line.substr(line.find(':') + 2);
        }
    }
    return std::string(u.machine) + ", " + u.sysname + " " + u.release + ", " +
           std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores" +
           (model.empty() ? "" : ", " + model);
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return buf;
}

// Below this wall time the CPU and wall clocks are too coarse for a share.
constexpr double kShareMinWallMs = 10;

} // namespace

// Runs the board rounds, then the micro-benchmarks, and reads the records and prints the tables
// after that. A failed run is counted instead of ending the program, so the tables still show
// whatever was measured. Progress goes to stderr, which keeps stdout to the report.
int main(int argc, char **argv) {
    CLI::App app{"perf_bench: the benchmark of the bench test on the simulated board"};
    Options o;
    app.add_option("--build", o.build, "native build tree")->required();
    app.add_option("--board-lib", o.board_lib, "the board's libmerrow.so, stripped");
    app.add_option("--scenario", o.scenario, "daemon stand-in scenario")->required();
    app.add_option("--console", o.console, "the test console");
    app.add_option("--service-host", o.service, "the service host program");
    app.add_option("--work", o.work, "directory for records and logs")->required();
    app.add_option("--runs", o.runs, "board rounds and micro-benchmark repetitions")
        ->check(CLI::Range(1, 100));
    app.add_option("--micro-min-time", o.micro_min_time, "seconds per micro-benchmark run");
    CLI11_PARSE(app, argc, argv);

    const std::string board_run = o.build + "/bench/board/board-run";
    const std::string lib = o.build + "/libmerrow.so";
    const std::string perf = o.build + "/bench/perf";
    const std::string records_file = o.work + "/records.jsonl";
    const std::string log = o.work + "/bench.log";
    // All rounds share this file, so records left from an earlier invocation would be mixed into
    // the medians.
    std::remove(records_file.c_str());
    std::remove(log.c_str());
    // Set before the first run so that the child processes inherit it; the 1 replaces a value
    // already in the environment.
    setenv("WPA_STANDIN_SCENARIO", o.scenario.c_str(), 1);

    int failures = 0;
    for (int i = 0; i < o.runs; ++i) {
        std::vector<std::string> argv_round = {board_run,
                                               "--lib",
                                               lib,
                                               "--",
                                               perf + "/perf_board",
                                               "--out",
                                               records_file,
                                               "--probe",
                                               perf + "/libperf_probe.so"};
        // Options added here land after perf_board in the argument list, so they are meant for it
        // and not for board-run.
        if (!o.console.empty()) {
            argv_round.insert(argv_round.end(), {"--console", o.console});
        }
        if (!o.service.empty()) {
            argv_round.insert(argv_round.end(), {"--service-host", o.service});
        }
        std::fprintf(stderr, "perf_bench: board round %d of %d\n", i + 1, o.runs);
        if (run(argv_round, log) != 0) {
            ++failures;
        }
    }

    const std::string reps = std::to_string(o.runs);
    const std::string min_time = std::to_string(o.micro_min_time);
    // Variant, then benchmark name, then one time in microseconds per repetition. Looking up an
    // absent name with [] creates an empty list, which the tables below rely on to show it as "not
    // measured".
    std::map<std::string, std::map<std::string, std::vector<double>>> micro;
    for (const std::string variant : {"perf_micro", "perf_micro_quiet"}) {
        const std::string out = o.work + "/" + variant + ".json";
        // Without this, a run that fails before writing its output would leave the previous
        // figures to be read as new ones.
        std::remove(out.c_str());
        std::fprintf(stderr, "perf_bench: %s\n", variant.c_str());
        // The figures come back through the JSON file, so the program's console output is dropped.
        if (run({board_run, "--", perf + "/" + variant, "--benchmark_repetitions=" + reps,
                 "--benchmark_min_time=" + min_time, "--benchmark_out=" + out,
                 "--benchmark_out_format=json"},
                "/dev/null") != 0) {
            ++failures;
        }
        micro[variant] = micro_times(out);
    }

    const Records records(read_lines(records_file));

    std::printf("merrow benchmark, %s, on %s.\n"
                "Times, CPU, allocations, memory and micro-benchmarks: this machine, the native "
                "build, inside the simulated board; sizes: the aarch64 build of the library.\n"
                "%d round(s), daemon stand-in answering at once and sending the results event "
                "without delay (%s).\n"
                "Cells: median [min, max] over the rounds.\n",
                utc_now().c_str(), this_machine().c_str(), o.runs, o.scenario.c_str());

    // what and how are the keys handed to Records::of(). pauses_ms is the waiting that the
    // operation has to do anyway, which is taken off the wall time to get the overhead.
    struct Op {
        std::string name, what, how;
        double pauses_ms;
    };
    const std::vector<Op> ops = {
        {"wifi_open, daemon started", "wifi_open", "daemon started", 3000},
        {"wifi_open, daemon running", "wifi_open", "daemon running", 2000},
        {"wifi_scanAP (20 access points)", "wifi_scanAP", "", 0},
        {"wifi_show_result type 8", "wifi_show_result", "type 8", 0},
        {"wifi_close", "wifi_close", "", 0},
        {"AT+WIFITEST run (testHalvicWifi), daemon running", "at_run", "", 2000},
        {"frame sequence through the service host", "process", "service host", 2000},
    };
    Table wall({"Operation", "wall ms", "required pauses ms", "overhead ms", "overhead / pauses"});
    Table cpu({"Operation", "own CPU ms", "children's CPU ms", "own CPU / wall"});
    Table heap({"Operation", "allocations (object: count (sizes))"});
    int missing = 0;
    for (const Op &op : ops) {
        const auto rs = records.of(op.what, op.how);
        // Counts an operation with no record at all; one that some of the rounds lack is not
        // counted.
        missing += rs.empty() ? 1 : 0;
        std::vector<double> overhead, ratio;
        for (const auto &r : rs) {
            const double w = r["wall_ms"].get<double>();
            // A wall time of 3012.5 ms with 3000 ms of pauses is 12.5 ms of overhead, or 0.42 % of
            // the pauses. Operations without pauses get no ratio, as it would divide by zero.
            overhead.push_back(w - op.pauses_ms);
            if (op.pauses_ms > 0) {
                ratio.push_back(100.0 * (w - op.pauses_ms) / op.pauses_ms);
            }
        }
        wall.add({op.name, cell(field(rs, "wall_ms"), 1), fmt(0, op.pauses_ms),
                  cell(stats(overhead), 1),
                  op.pauses_ms > 0 ? cell(stats(ratio), 2) + " %" : "no pause required"});
        std::vector<double> share;
        bool short_call = false;
        for (const auto &r : rs) {
            const double w = r["wall_ms"].get<double>();
            // One round below the threshold is enough to withhold the share for the whole
            // operation, since the cell would mix usable and unusable ratios.
            short_call = short_call || w < kShareMinWallMs;
            if (r.contains("self_cpu_ms")) {
                share.push_back(100.0 * r["self_cpu_ms"].get<double>() / w);
            }
        }
        std::vector<json> cpu_records = rs;
        std::string share_cell = cell(stats(share), 2) + " %";
        if (op.what == "process") { // the host's own record, from the probe
            // The sequence's record supplies the wall time, but the CPU time comes from the line
            // the probe wrote when the host exited. That covers the host's whole life, so a ratio
            // of the two would compare different spans.
            cpu_records = records.exits(op.how);
            share_cell = "n/a: CPU of the whole process, wall of the sequence";
        } else if (short_call) {
            share_cell = "n/a: calls under " + fmt(0, kShareMinWallMs) + " ms";
        } else if (share.empty()) {
            share_cell = "not measured";
        }
        cpu.add({op.name, cell(field(cpu_records, "self_cpu_ms"), 2),
                 cell(field(cpu_records, "children_cpu_ms"), 2), share_cell});
        // The probe's exit line holds a total count but no alloc_by, so there is nothing to split
        // by object here.
        if (op.what != "process") {
            heap.add({op.name, allocations(rs)});
        }
    }
    // Type 8 is missing from this list because it is one of the operations above and already has
    // its row.
    for (const std::string type : {"type 3", "type 5", "type 6"}) {
        heap.add({"wifi_show_result " + type, allocations(records.of("wifi_show_result", type))});
    }
    // These rows do not add to missing; one without records just reads "not measured".
    for (const std::string type : {"type 3", "type 5", "type 6", "type 8"}) {
        heap.add({"frame through testWIFI, show " + type, allocations(records.of("frame", type))});
    }
    wall.print("Wall time");
    cpu.print("CPU time (own: the process; children's: the shell tools run through system)");
    heap.print("Heap allocations (counted by a preloaded allocator; the object that called it)");

    Table rss({"Process, whole session", "peak resident KiB"});
    for (const std::string who : {"console", "service host"}) {
        const auto rs = records.exits(who);
        // A process that left no exit line counts as missing, and that alone makes the exit status
        // 1.
        missing += rs.empty() ? 1 : 0;
        rss.add({who, cell(field(rs, "peak_rss_kib"), 0)});
    }
    rss.print("Peak resident memory (VmHWM at exit)");

    // Without a board library, ok stays false: the size table has just its heading, the target
    // reads "not measured" and one more measurement counts as missing.
    const ElfSize elf = o.board_lib.empty() ? ElfSize{} : elf_size(o.board_lib);
    Table size({"aarch64 libmerrow.so", "bytes", "KiB"});
    if (elf.ok) {
        // .bss is left out because it takes up no bytes in the file. The same sum is judged
        // against the 40 KiB target further down.
        const unsigned long loaded = elf.code + elf.rodata + elf.data;
        const auto row = [&](const std::string &name, double bytes) {
            size.add({name, fmt(0, bytes), fmt(1, bytes / 1024)});
        };
        row("stripped file", static_cast<double>(elf.file));
        row("code (allocated, executable sections)", static_cast<double>(elf.code));
        row("read-only data (allocated sections)", static_cast<double>(elf.rodata));
        row("writable data with contents", static_cast<double>(elf.data));
        row("loaded code and data (allocated, without .bss)", static_cast<double>(loaded));
        row(".bss (not counted)", static_cast<double>(elf.bss));
        row("largest LOAD alignment", static_cast<double>(elf.max_align));
    }
    size.print("Board library size");

    Table mt({"Micro-benchmark (CPU time per call)", "with the system log (board's listener) us",
              "log transport left out us"});
    // The second string must equal the benchmark's run_name exactly. A renamed benchmark would
    // find no times and be counted as missing.
    const std::vector<std::pair<std::string, std::string>> benches = {
        {"parse a full 4095-byte results reply", "parse_full_reply"},
        {"encode 20 entries, type 3 records", "encode_records/type:3"},
        {"encode 20 entries, type 5 records", "encode_records/type:5"},
        {"encode 20 entries, type 6 records", "encode_records/type:6"},
        {"encode 20 entries, type 8 text", "encode_text/type:8"},
        {"one frame through testWIFI, show type 3", "testWIFI_frame/type:3"},
        {"one frame through testWIFI, show type 5", "testWIFI_frame/type:5"},
        {"one frame through testWIFI, show type 6", "testWIFI_frame/type:6"},
        {"one frame through testWIFI, show type 8", "testWIFI_frame/type:8"},
    };
    for (const auto &[name, key] : benches) {
        // A benchmark counts once, whether one variant lacks it or both do.
        missing +=
            micro["perf_micro"][key].empty() || micro["perf_micro_quiet"][key].empty() ? 1 : 0;
        mt.add({name, cell(stats(micro["perf_micro"][key]), 2),
                cell(stats(micro["perf_micro_quiet"][key]), 2)});
    }
    mt.print("Micro-benchmarks (Google Benchmark, this machine's native build inside the "
             "simulated board; " +
             reps + " repetitions)");

    // Targets.
    // "info": a target no implementation of the design can meet, with the
    // reason; "miss" stays for what the project could meet and does not.
    Table targets({"Target", "measured (median)", "limit", "result", "why not judged"});
    // The 2000 subtracted below is the at_run entry's pauses_ms in ops; the two must change
    // together.
    const auto at = records.of("at_run", "");
    const Stats at_wall = field(at, "wall_ms");
    // Judged on the median: 2013 ms of wall time is 13.0 ms of overhead and passes. Without
    // records the median is 0, and 0 - 2000 would also be under the limit, so verdict() is told
    // separately whether anything was measured.
    targets.add({"AT run overhead above the required pauses",
                 at.empty() ? "not measured" : fmt(1, at_wall.median - 2000) + " ms", "<= 20 ms",
                 verdict(!at.empty(), at_wall.median - 2000 <= 20)});
    const Stats at_cpu = field(at, "self_cpu_ms");
    targets.add({"AT run, the process's own CPU time",
                 at.empty() ? "not measured" : fmt(2, at_cpu.median) + " ms", "<= 5 ms",
                 verdict(!at.empty(), at_cpu.median <= 5)});
    // A call path that should not touch the heap, with the records of its measured calls.
    struct Path {
        std::string name;
        std::vector<json> rs;
    };
    std::vector<Path> paths = {{"scan", records.of("wifi_scanAP", "")}};
    for (const std::string type : {"type 3", "type 5", "type 6", "type 8"}) {
        paths.push_back({"show " + type, records.of("wifi_show_result", type)});
    }
    for (const std::string type : {"type 3", "type 5", "type 6", "type 8"}) {
        paths.push_back({"frame (testWIFI, show " + type + ")", records.of("frame", type)});
    }
    for (const auto &p : paths) {
        // The two counts are maxima taken separately, so they may come from different rounds. That
        // suits a limit of 0, where a single allocation in any round is enough to fail.
        const size_t own = allocations_of(p.rs, "libmerrow.so");
        const size_t libc = allocations_other_than(p.rs, "libmerrow.so");
        // 0 and 0 is a pass, and 0 by the library with 1 elsewhere is "info". 3 by the library is
        // a miss whatever the others did. Without records both counts are 0, so the result comes
        // from p.rs being empty and reads "not measured".
        targets.add({"no allocation in the " + p.name + " path",
                     p.rs.empty() ? "not measured"
                                  : std::to_string(own) + " by the library, " +
                                        std::to_string(libc) + " inside the C library",
                     "0", own == 0 && libc > 0 ? "info" : verdict(!p.rs.empty(), own + libc == 0),
                     own == 0 && libc > 0
                         ? "the C library's syslog takes a heap buffer for a record over 1024 bytes"
                         : ""});
    }
    if (elf.ok) {
        const double loaded = static_cast<double>(elf.code + elf.rodata + elf.data) / 1024;
        targets.add({"aarch64 loaded code and data (LOAD alignment " +
                         std::to_string(elf.max_align / 1024) + " KiB)",
                     fmt(1, loaded) + " KiB", "<= 40 KiB", verdict(true, loaded <= 40)});
    } else {
        // Keeps the row in the table, so a target that could not be checked stays visible.
        targets.add(
            {"aarch64 loaded code and data", "not measured", "<= 40 KiB", verdict(false, false)});
    }
    for (const auto &[name, key] : benches) {
        // The variant without log transport comes first because it is the one judged against the
        // limit; the logged one is shown beside it as "info".
        for (const std::string variant : {"perf_micro_quiet", "perf_micro"}) {
            // The limit is strict: a median of exactly 20 us is a miss.
            const Stats s = stats(micro[variant][key]);
            const bool logged = variant == "perf_micro";
            targets.add(
                {name + (logged ? ", with the system log" : ", log transport left out"),
                 s.n == 0 ? "not measured" : fmt(2, s.median) + " us", "< 20 us",
                 logged && s.n != 0 ? "info" : verdict(s.n != 0, s.median < 20),
                 logged ? "every message is also a record sent to /dev/log, a few us each" : ""});
        }
    }
    targets.print("Targets");
    // The library's size counts as one measurement, however many rows it fills.
    missing += elf.ok ? 0 : 1;
    if (failures != 0 || missing != 0) {
        std::printf("\n%d run(s) failed, %d measurement(s) missing; see %s\n", failures, missing,
                    log.c_str());
    }
    // Missed targets do not affect the status. A missing measurement does, even if every run
    // succeeded.
    return failures == 0 && missing == 0 ? 0 : 1;
}
