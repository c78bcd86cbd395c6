// morve-host: a stand-in for the engineering service. It loads a plug-in,
// registers its entries and answers diagnostic frames and AT commands given as
// arguments or typed one per line, showing each answer decoded or as JSON.
#include <CLI/CLI.hpp>

#include <strings.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "morve_host/answer.h"
#include "morve_host/plugin.h"
#include "morve_host/render.h"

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
Typed only: entries, help, quit)";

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

Command parse_command(const std::string &given, bool typed) {
    Command c;
    const size_t first = given.find_first_not_of(" \t\r\n");
    const size_t last = given.find_last_not_of(" \t\r\n");
    c.text = first == std::string::npos ? "" : given.substr(first, last - first + 1);
    const std::string &t = c.text;
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        if (ec == std::errc() && ptr == t.data() + t.size() && value <= 255) {
            c.what = Command::What::frame;
            c.byte = static_cast<unsigned char>(value);
        }
    } else if (starts_with_nocase(t, "hex:")) {
        int high = -1;
        bool ok = true;
        for (char ch : t.substr(4)) {
            const int d = hex_digit(ch);
            if (d < 0) {
                ok = ok && (ch == ' ' || ch == ':' || ch == '-') && high < 0;
            } else if (high < 0) {
                high = d;
            } else {
                c.raw.push_back(static_cast<unsigned char>(high << 4 | d));
                high = -1;
            }
        }
        if (ok && high < 0 && !c.raw.empty()) {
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

class Host {
  public:
    Host(Plugin &plugin, bool json, uint32_t seq) : plugin_(plugin), json_(json), seq_(seq) {}

    void answer(const Command &c) {
        Answer a = c.what == Command::What::at ? run_at(c) : run_frame(c);
        if (json_) {
            emit(answer_json(a));
        } else {
            print_answer(a);
        }
        std::fflush(stdout);
        answers_.push_back(std::move(a));
    }

    int finish() {
        if (json_) {
            emit(summary_json(answers_));
        } else {
            print_summary(answers_);
        }
        for (const Answer &a : answers_) {
            if (!a.pass) {
                return 1;
            }
        }
        return 0;
    }

    static void emit(const nlohmann::json &j) {
        std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }

  private:
    Answer run_frame(const Command &c) {
        Answer a;
        a.kind = Answer::Kind::frame;
        a.command = c.text;
        const eng_callback *entry = nullptr;
        if (c.what == Command::What::frame) {
            entry = plugin_.first_diag_entry();
            if (entry != nullptr) {
                a.request = build_request(seq_++, entry->type, entry->subtype, c.byte);
            }
        } else {
            a.request = c.raw;
            // A service finds the entry by the frame's type and subtype.
            if (a.request.size() > 8) {
                entry = plugin_.diag_entry(a.request[7], a.request[8]);
            }
        }
        if (entry == nullptr) {
            a.verdict = "fail: no entry serves this frame";
            return a;
        }
        Bytes rsp(frame_rsp_size, 0);
        Bytes req = a.request;
        a.output = capture_stdout([&] {
            a.returned = entry->eng_diag_func(
                reinterpret_cast<char *>(req.data()), static_cast<int>(req.size()),
                reinterpret_cast<char *>(rsp.data()), static_cast<int>(rsp.size()));
        });
        decode_frame(a, rsp, rsp.size());
        return a;
    }

    Answer run_at(const Command &c) {
        Answer a;
        a.kind = Answer::Kind::at;
        a.command = c.text;
        a.at_request = c.text;
        const eng_callback *entry = plugin_.at_entry(c.text);
        if (entry == nullptr) {
            a.verdict = "fail: no entry serves this AT command";
            return a;
        }
        std::vector<char> req(c.text.begin(), c.text.end());
        req.push_back('\0');
        std::vector<char> rsp(at_rsp_size, '\0');
        a.output =
            capture_stdout([&] { a.returned = entry->eng_linuxcmd_func(req.data(), rsp.data()); });
        decode_at(a, rsp.data(), rsp.size());
        return a;
    }

    Plugin &plugin_;
    bool json_;
    uint32_t seq_;
    std::vector<Answer> answers_;
};

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Loads a plug-in as the engineering service does, registers its entries and "
                 "answers diagnostic frames and AT commands. Without commands it reads them from "
                 "standard input, one per line. Exit status 0 when every answer passed, 1 when "
                 "one failed, 255 when the plug-in cannot be loaded or registered.",
                 "morve-host"};
    std::string library = default_library;
    bool json = false;
    uint32_t seq = 1;
    std::vector<std::string> given;
    app.add_option("--lib", library, "the plug-in to load")->capture_default_str();
    app.add_flag("--json", json, "one JSON object per line: registration, answers, summary");
    app.add_option("--seq", seq, "sequence number of the first frame the host numbers")
        ->capture_default_str();
    app.add_option("commands", given, "commands to answer, in order (see below)");
    app.footer(command_help);
    CLI11_PARSE(app, argc, argv);

    std::vector<Command> commands;
    for (const std::string &g : given) {
        commands.push_back(parse_command(g, false));
        if (commands.back().what == Command::What::bad) {
            std::cerr << "morve-host: not a command: " << g << "\n" << command_help << "\n";
            return 2;
        }
    }

    Plugin plugin;
    const bool loaded = plugin.load(library);
    if (json) {
        Host::emit(registration_json(library, plugin));
    } else {
        print_registration(library, plugin, true);
    }
    if (!loaded) {
        std::fflush(stdout);
        std::cerr << "morve-host: " << plugin.error() << "\n";
        return 255;
    }

    Host host(plugin, json, seq);
    if (!given.empty()) {
        for (const Command &c : commands) {
            host.answer(c);
        }
        return host.finish();
    }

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
        if (c.text.empty()) {
            continue;
        }
        switch (c.what) {
        case Command::What::quit:
            return host.finish();
        case Command::What::help:
            // Standard output stays JSON lines only.
            std::fprintf(json ? stderr : stdout, "%s\n", command_help);
            break;
        case Command::What::entries:
            if (json) {
                Host::emit(registration_json(library, plugin));
            } else {
                print_registration(library, plugin, false);
            }
            break;
        case Command::What::bad:
            std::fprintf(stderr, "morve-host: not a command: %s (try help)\n", c.text.c_str());
            break;
        default:
            host.answer(c);
        }
    }
    return host.finish();
}
