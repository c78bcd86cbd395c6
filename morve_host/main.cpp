// morve-host: the engineering service's part on a line. It loads a plug-in,
// registers its entries, answers diagnostic frames and AT commands given as
// arguments or typed one per line, and judges the run: one record with every
// step, the measurements, the limits and the outcome, shown as text or JSON.
#include <CLI/CLI.hpp>

#include <strings.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "files/write_durable.h"
#include "module/wifi_vrek.h"
#include "morve_host/answer.h"
#include "morve_host/identity.h"
#include "morve_host/limits.h"
#include "morve_host/plugin.h"
#include "morve_host/render.h"
#include "morve_host/verdict.h"
#include "record/run_id.h"
#include "record/sha256.h"

namespace {

using namespace morve_host;

constexpr const char *default_library = "/usr/lib/quillon/libmerrow.so";
// What the host offers the handlers: the largest frame response, and more
// than the AT handler's minimum.
constexpr size_t frame_rsp_size = WIFI_DIAG_RSP_MAX;
constexpr size_t at_rsp_size = 2048;
static_assert(at_rsp_size >= WIFI_AT_RSP_MIN);

constexpr const char *command_help = R"(Commands:
  N            a diagnostic frame with command byte N (0 to 255), e.g. 1 open,
               2 scan, 3/5/6/8 show, 4 close, 9 band check; the host numbers it
  hex:BYTES    a raw diagnostic frame, e.g. hex:7e0100000009003810077e
               (blanks, ':' and '-' between bytes are allowed)
  AT...        an AT command, e.g. AT+WIFITEST
Typed only: entries, help, quit
Exit status: 0 PASS, 1 FAIL (the board), 2 a bad command line or limits file,
3 ERROR (the set-up: plug-in, command, or no operation at all).)";

// One command as parsed. `what` says which other field counts: `byte` for frame, `raw` for raw.
// `text` is the trimmed input and is set for a bad command too, so that it can be named; `raw` may
// then hold the bytes read before the error.
struct Command {
    enum class What { frame, raw, at, entries, help, quit, bad } what = What::bad;
    unsigned char byte = 0;
    Bytes raw;
    std::string text;
};

bool starts_with_nocase(const std::string &s, const char *prefix) {
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

Command parse_command(const std::string &given, bool typed);

// The step each command given would make, for what the limits need measured.
std::vector<std::string> step_names(const std::vector<std::string> &given) {
    std::vector<std::string> names;
    for (const std::string &g : given) {
        // Parsed as an argument, the way main will parse it, so the names agree with the steps the
        // run makes. A command that is not understood adds no name.
        const Command c = parse_command(g, false);
        if (c.what == Command::What::at) {
            names.emplace_back("at-run");
        } else if (c.what == Command::What::frame || c.what == Command::What::raw) {
            // Byte 9 is the command byte; in hex:7e0100000009003810077e it is 07. parse_command
            // lets no raw frame through with fewer than 11 bytes, so the index holds.
            names.push_back(step_name(c.what == Command::What::frame ? c.byte : c.raw[9]));
        }
    }
    return names;
}

// Leaves `what` at bad unless one form matches. `typed` admits the words that steer a session; as
// arguments they are bad commands. Digits are tested first, then hex:, then AT, and the last two
// ignore case while the session words do not.
Command parse_command(const std::string &given, bool typed) {
    Command c;
    const size_t first = given.find_first_not_of(" \t\r\n");
    const size_t last = given.find_last_not_of(" \t\r\n");
    c.text = first == std::string::npos ? "" : given.substr(first, last - first + 1);
    const std::string &t = c.text;
    // Once the text is all digits no other form is tried: 007 is command 7, 256 stays bad, and
    // from_chars reports a number too large for unsigned instead of wrapping it.
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        if (ec == std::errc() && ptr == t.data() + t.size() && value <= 255) {
            c.what = Command::What::frame;
            c.byte = static_cast<unsigned char>(value);
        }
    } else if (starts_with_nocase(t, "hex:")) {
        // The first digit of an open pair, or -1 between pairs. For 7e it becomes 7, then 7 << 4 |
        // 14 gives 126.
        int high = -1;
        bool ok = true;
        for (char ch : t.substr(4)) {
            const int d = hex_digit(ch);
            if (d < 0) {
                // A separator is accepted only between pairs, so 7e:01 passes and 7:e0 does not.
                // Once false, ok stays false.
                ok = ok && (ch == ' ' || ch == ':' || ch == '-') && high < 0;
            } else if (high < 0) {
                high = d;
            } else {
                c.raw.push_back(static_cast<unsigned char>(high << 4 | d));
                high = -1;
            }
        }
        // Delimiters, header, command byte: what a handler reads of any frame.
        if (ok && high < 0 && c.raw.size() >= 11) {
            c.what = Command::What::raw;
        }
    } else if (starts_with_nocase(t, "AT")) {
        c.what = Command::What::at;
    } else if (typed && (t == "entries" || t == "help" || t == "quit" || t == "q")) {
        c.what = t == "entries" ? Command::What::entries
                 : t == "help"  ? Command::What::help
                                : Command::What::quit;
    }
    return c;
}

using Clock = std::chrono::steady_clock;

// Rounded down to whole milliseconds. The steady clock keeps a change of the system time during
// the run out of the durations.
long ms_since(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Carries out commands against the plug-in and shows them as JSON lines or text. It keeps
// references, so the record and the plug-in must outlive it. registration comes first, answer once
// per command in order, and finish only after main has judged the record, since it prints the
// record as it then stands.
class Run {
  public:
    Run(Record &record, Plugin &plugin, bool json, uint32_t seq)
        : r_(record), plugin_(plugin), json_(json), view_(colour_wanted(STDOUT_FILENO)), seq_(seq) {
    }

    void registration(const std::string &path) const {
        if (json_) {
            emit(registration_json(path, plugin_));
        } else {
            view_.registration(path, plugin_);
        }
    }

    void entries(const std::string &path) const {
        if (json_) {
            emit(registration_json(path, plugin_));
        } else {
            view_.registration(path, plugin_);
        }
    }

    // One command becomes one step, whatever comes of it: a command with no entry or no meaning
    // still gets a name and a place in the record.
    void answer(const Command &c) {
        Step s;
        s.index = static_cast<int>(r_.steps.size());
        s.text = c.text;
        if (c.what == Command::What::at) {
            s.name = "at-run";
            s.operation = true;
        } else if (c.what == Command::What::frame || c.what == Command::What::raw) {
            const unsigned char byte = c.what == Command::What::frame ? c.byte : c.raw[9];
            s.name = step_name(byte);
            s.command = byte;
            s.operation = is_operation(byte);
        } else {
            s.name = "bad-command";
        }
        // Shown before the handler is called, so a watcher knows which step is under way if the
        // handler takes long or never returns.
        if (json_) {
            emit(begin_json(s));
        } else {
            view_.begin(s);
        }
        s.start = utc_timestamp(std::chrono::system_clock::now());
        const auto began = Clock::now();
        // A bad command is an error of its own step and reaches no handler; the commands after it
        // are still answered.
        if (c.what == Command::What::bad) {
            s.outcome = Outcome::error;
            s.cause = "bad-command";
            std::fprintf(stderr, "morve-host: not a command: %s (try help)\n", c.text.c_str());
        } else {
            judge_step(s, c.what == Command::What::at ? run_at(c, s) : run_frame(c, s));
        }
        s.duration_ms = ms_since(began);
        if (json_) {
            emit(step_line_json(s));
        } else {
            view_.step(s);
        }
        r_.steps.push_back(std::move(s));
    }

    void finish() const {
        if (json_) {
            emit(record_json(r_));
        } else {
            view_.finish(r_);
        }
    }

  private:
    Answer run_frame(const Command &c, Step &s) {
        Answer a;
        a.kind = Answer::Kind::frame;
        a.command = c.text;
        const eng_callback *entry = nullptr;
        // A frame the host builds takes type and subtype from the first diagnostic entry. The
        // sequence number moves on only when a frame is built, so raw frames use none: with --seq
        // 5, a command 1, a raw frame and a command 2 send 5, the raw frame's own number, then 6.
        if (c.what == Command::What::frame) {
            entry = plugin_.first_diag_entry();
            if (entry != nullptr) {
                a.request = build_request(seq_++, entry->type, entry->subtype, c.byte);
            }
        } else {
            a.request = c.raw;
            // A service finds the entry by the frame's type and subtype.
            entry = plugin_.diag_entry(a.request[7], a.request[8]);
        }
        if (entry == nullptr) {
            a.reading = Reading::no_entry;
            a.detail = "no entry serves this frame";
            return a;
        }
        // Zeroed, so bytes the handler leaves untouched have a known value when the whole buffer
        // is decoded.
        Bytes rsp(frame_rsp_size, 0);
        // The handler takes a pointer it may write through; it gets a copy, so a.request keeps the
        // frame as sent.
        Bytes req = a.request;
        s.output = capture_output([&] {
            a.returned = entry->eng_diag_func(
                reinterpret_cast<char *>(req.data()), static_cast<int>(req.size()),
                reinterpret_cast<char *>(rsp.data()), static_cast<int>(rsp.size()));
        });
        decode_frame(a, rsp, rsp.size());
        return a;
    }

    Answer run_at(const Command &c, Step &s) {
        Answer a;
        a.kind = Answer::Kind::at;
        a.command = c.text;
        a.at_request = c.text;
        const eng_callback *entry = plugin_.at_entry(c.text);
        if (entry == nullptr) {
            a.reading = Reading::no_entry;
            a.detail = "no entry serves this AT command";
            return a;
        }
        // A writable copy with a terminator, since the handler takes plain char pointers and no
        // lengths. For the same reason the response buffer's size is held to at least
        // WIFI_AT_RSP_MIN at compile time.
        std::vector<char> req(c.text.begin(), c.text.end());
        req.push_back('\0');
        std::vector<char> rsp(at_rsp_size, '\0');
        s.output =
            capture_output([&] { a.returned = entry->eng_linuxcmd_func(req.data(), rsp.data()); });
        decode_at(a, rsp.data(), rsp.size());
        return a;
    }

    Record &r_;
    Plugin &plugin_;
    bool json_;
    HumanView view_;
    uint32_t seq_;
};

// The record file appears whole or not at all, and stays after a crash.
bool write_record(const std::string &path, const std::string &text, std::string &error) {
    if (const int err = files::write_durable(path, text, 0644); err != 0) {
        error = path + ": " + std::strerror(err);
        return false;
    }
    return true;
}

// No default branch, so a compiler can point out an Outcome added later and not handled. aborted
// shares the status of error.
int exit_status(Outcome o) {
    switch (o) {
    case Outcome::pass:
        return 0;
    case Outcome::fail:
        return 1;
    case Outcome::error:
    case Outcome::aborted:
        break;
    }
    return 3;
}

constexpr int usage_status = 2;

} // namespace

// What is refused with status 2 is checked before the plug-in is loaded, so a bad command line or
// limits file leaves no record. After that the run always goes on to judging, so a plug-in that
// does not load still yields a record.
int main(int argc, char **argv) {
    CLI::App app{"Loads a plug-in as the engineering service does, registers its entries, "
                 "answers diagnostic frames and AT commands and judges the run: PASS, FAIL (the "
                 "board) or ERROR (the set-up). Without commands it reads them from standard "
                 "input, one per line.",
                 "morve-host"};
    std::string library = default_library;
    bool json = false;
    uint32_t seq = 1;
    std::optional<std::string> record_file, limits_file, station, board_id, run_id;
    rec::Dut dut;
    std::vector<std::string> given;
    app.add_option("--lib", library, "the plug-in to load")->capture_default_str();
    app.add_option("--seq", seq, "sequence number of the first frame the host numbers")
        ->capture_default_str();
    app.add_flag("--json", json,
                 "JSON objects only, one per line: registration, begin and step of each "
                 "step, and last the record");
    app.add_option("--record", record_file, "write the record to this file (whole or not at all)");
    app.add_option("--limits", limits_file,
                   "limits the run must hold (TOML); - reads them from standard input");
    app.add_option("--station", station, "the station's id, kept in the record");
    app.add_option("--board-id", board_id, "the board's id (default: wlan0's MAC address)");
    app.add_option("--serial", dut.serial, "the unit's serial as the line scanned it");
    app.add_option("--slot", dut.slot, "the station's slot the unit is in");
    app.add_option("--attempt", dut.attempt, "which attempt at this unit this run is (1, 2, ...)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--run-id", run_id,
                   "the record's run id, as the station expects it (a "
                   "random UUID in lower case; default: a new one)")
        ->check([](const std::string &v) {
            return rec::is_run_id(v) ? std::string()
                                     : std::string("not a random (version 4) UUID in lower case");
        });
    app.add_option("commands", given, "commands to answer, in order (see below)");
    app.footer(command_help);
    try {
        // The help exceptions derive from ParseError, so they must be caught before it to keep
        // their own exit status.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // One status for every bad command line, whatever the parser's own code.
        app.exit(e);
        return usage_status;
    }

    Limits limits;
    if (limits_file && *limits_file == limits_stdin && given.empty()) {
        // Typed commands would have to follow the limits on an input that
        // ends with them.
        std::fprintf(stderr, "morve-host: --limits - takes standard input: give the commands "
                             "as arguments\n");
        return usage_status;
    }
    if (limits_file) {
        std::string error;
        auto read = read_limits(*limits_file, error);
        if (!read) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return usage_status;
        }
        limits = std::move(*read);
        // Typed commands are not known yet: their run judges what was measured.
        if (!given.empty()) {
            const std::string name =
                *limits_file == limits_stdin ? limits_stdin_name : *limits_file;
            // The commands are known before any is run, so a limit they cannot measure is refused
            // here with status 2, not reported as a failed board.
            if (const auto why = unmeasurable(limits, name, step_names(given))) {
                std::fprintf(stderr, "%s\n", why->c_str());
                return usage_status;
            }
        }
    }

    Record r;
    r.run_id = run_id ? *run_id : rec::new_run_id();
    r.station = station;
    r.dut = dut;
    r.board = read_board(board_id);
    r.host_version = MORVE_HOST_VERSION;
    r.limits_file = limits_file;
    if (limits_file) {
        r.plan.name = limits.plan_name;
        r.plan.version = limits.plan_version;
        r.plan.limits_content = limits.content;
        r.plan.limits_sha256 = rec::sha256_hex(limits.content);
    }
    const auto started = Clock::now();
    r.start = utc_timestamp(std::chrono::system_clock::now());

    Plugin plugin;
    plugin.load(library);
    // registered asks for both a loaded library and an empty error; the build ID and package
    // version are looked up by path, whether or not loading worked.
    r.plugin = PluginIdentity{library, gnu_build_id(library), package_version(library),
                              plugin.loaded(), plugin.loaded() && plugin.error().empty()};
    Run run(r, plugin, json, seq);
    run.registration(library);
    // Without registration no command is answered or noted in the plan, but the run is still
    // judged, shown and recorded below.
    if (!r.plugin->registered) {
        std::fprintf(stderr, "morve-host: %s\n", plugin.error().c_str());
    } else if (!given.empty()) {
        for (const std::string &g : given) {
            r.plan.commands.push_back(g);
            run.answer(parse_command(g, false));
        }
    } else {
        const bool prompt = isatty(STDIN_FILENO) == 1;
        std::string line;
        for (;;) {
            if (prompt) {
                std::fputs("morve> ", stdout);
                std::fflush(stdout);
            }
            if (!std::getline(std::cin, line)) {
                break;
            }
            const Command c = parse_command(line, true);
            // Blank lines are skipped when typed; a blank argument becomes a bad-command step.
            if (c.text.empty()) {
                continue;
            }
            if (c.what == Command::What::quit) {
                break;
            }
            if (c.what == Command::What::help) {
                // Standard output stays JSON lines only.
                std::fprintf(json ? stderr : stdout, "%s\n", command_help);
                continue;
            }
            if (c.what == Command::What::entries) {
                run.entries(library);
                continue;
            }
            // Only what becomes a step enters the plan; entries, help and quit do not. The text is
            // trimmed here, while arguments are kept as given.
            r.plan.commands.push_back(c.text);
            run.answer(c);
        }
    }

    // The order matters: the limits are evaluated on the whole record, which by then holds the
    // run's length and the measurements, and the outcome is judged after them.
    r.duration_ms = ms_since(started);
    r.end = utc_timestamp(std::chrono::system_clock::now());
    r.measurements = measure(r.steps);
    r.limits = evaluate_limits(limits, r);
    judge_run(r);
    if (r.cause && r.causes.empty()) {
        r.causes.push_back(*r.cause);
    }
    // Shown before the file is written, so a failed write does not hide the outcome.
    run.finish();
    if (record_file) {
        std::string error;
        // dump with -1 keeps the record on one line, and the replace handler puts U+FFFD for bytes
        // that are not UTF-8, where the default would throw.
        if (!write_record(
                *record_file,
                record_json(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                    "\n",
                error)) {
            std::fprintf(stderr, "morve-host: the record cannot be written: %s\n", error.c_str());
            // A record that was asked for and cannot be kept turns even a PASS into exit status 3.
            return exit_status(Outcome::error);
        }
    }
    return exit_status(r.outcome);
}
