// morve-host end to end on the board: it loads the library from the board's
// path, registers, and answers frames and the AT command against the daemon
// stand-in. Its decoded text and its JSON lines are read back as a script or
// an operator would read them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace {

using nlohmann::json;

struct HostRun {
    int status; // exit status, or -1 when it did not exit
    std::string out;
    std::string err;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The host as built, through the emulator when the build is for the board.
std::vector<std::string> host_command() {
    std::vector<std::string> argv;
    std::stringstream emulator(MORVE_HOST_EMULATOR);
    for (std::string part; std::getline(emulator, part, '|');) {
        if (!part.empty()) {
            argv.push_back(part);
        }
    }
    argv.push_back(MORVE_HOST_PATH);
    return argv;
}

HostRun run_host(const std::vector<std::string> &args, const std::string &input = "") {
    const std::string dir = "/tmp/morve-host-run";
    mkdir(dir.c_str(), 0700);
    {
        std::ofstream in(dir + "/stdin", std::ios::binary);
        in << input;
    }
    std::vector<std::string> argv = host_command();
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open((dir + "/stdin").c_str(), O_RDONLY);
        const int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            _exit(126);
        }
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    HostRun r{-1, "", ""};
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "could not run " << argv[0];
        return r;
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(dir + "/stdout");
    r.err = read_file(dir + "/stderr");
    return r;
}

// Each expected line appears whole, in this order (the library's own
// messages come in between).
void expect_lines_in_order(const std::string &text, const std::vector<std::string> &lines) {
    std::vector<std::string> got;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        got.push_back(line);
    }
    size_t at = 0;
    for (const std::string &line : lines) {
        while (at < got.size() && got[at] != line) {
            ++at;
        }
        if (at == got.size()) {
            ADD_FAILURE() << "line missing or out of order: \"" << line << "\"\nin:\n" << text;
            return;
        }
        ++at;
    }
}

std::vector<json> json_lines(const std::string &text) {
    std::vector<json> objects;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
        EXPECT_TRUE(j.is_object()) << line;
        objects.push_back(j);
    }
    return objects;
}

const std::vector<std::string> kWholeTest = {"AT+WIFITEST", "1", "2", "5", "6", "8", "9", "4"};

const std::vector<std::string> kText = {
    "bench-24 2412 -20 02:00:00:00:01:00", "bench-5g 5180 -27 02:00:00:00:02:00",
    "lab-2g 2437 -48 02:00:00:00:03:00", "lab-5g 5745 -61 02:00:00:00:04:00"};

const std::vector<json> kAps = {
    {{"bssid", "02:00:00:00:01:00"}, {"signal", -20}, {"frequency", 2412}, {"ssid", "bench-24"}},
    {{"bssid", "02:00:00:00:02:00"}, {"signal", -27}, {"frequency", 5180}, {"ssid", "bench-5g"}},
    {{"bssid", "02:00:00:00:03:00"}, {"signal", -48}, {"frequency", 2437}, {"ssid", "lab-2g"}},
    {{"bssid", "02:00:00:00:04:00"}, {"signal", -61}, {"frequency", 5745}, {"ssid", "lab-5g"}}};

// The APs as far as one kind of answer carries them.
json only(const std::vector<std::string> &keys) {
    json list = json::array();
    for (const json &ap : kAps) {
        json j = {{"bssid", ap["bssid"]}};
        for (const std::string &k : keys) {
            j[k] = ap[k];
        }
        list.push_back(j);
    }
    return list;
}

TEST(MorveHost, WholeTestDecoded) {
    const HostRun r = run_host(kWholeTest);
    EXPECT_EQ(r.status, 0) << r.err;
    size_t text_bytes = 0;
    for (const std::string &row : kText) {
        text_bytes += row.size() + 1;
    }
    const std::string at_length = std::to_string(text_bytes);
    const std::string text_length = std::to_string(text_bytes + 10);
    const std::string header = "  #   BSSID              signal  frequency  SSID";
    expect_lines_in_order(
        r.out,
        {"plug-in /usr/lib/quillon/libmerrow.so: 2 entries",
         "  #0  type 0x38  subtype 0x10  diagnostic frames",
         "  #1  type 0x39  subtype 0x10  AT command \"AT+WIFITEST\"",
         "== AT+WIFITEST",
         "request   AT+WIFITEST",
         "response  " + at_length + " bytes of text:",
         "  | " + kText[0],
         "  | " + kText[3],
         "verdict   PASS, length " + at_length,
         header,
         "  1   02:00:00:00:01:00     -20       2412  bench-24",
         "  4   02:00:00:00:04:00     -61       5745  lab-5g",
         "== frame 1 (seq 1)",
         "request   7e 01 00 00 00 09 00 38 10 01 7e",
         "response  7e 01 00 00 00 08 00 38 00 7e",
         "verdict   PASS, length 10, len 8, 0 data bytes",
         "== frame 2 (seq 2)",
         "response  7e 02 00 00 00 08 00 38 00 7e",
         "== frame 5 (seq 3)",
         "request   7e 03 00 00 00 09 00 38 10 05 7e",
         "response  7e 03 00 00 00 30 00 38 00 02 00 00 00 01 00 ec ff ff ff 02 00 00 00 02 00 "
         "e5 ff ff ff 02 00 00 00 03 00 d0 ff ff ff 02 00 00 00 04 00 c3 ff ff ff 7e",
         "verdict   PASS, length 50, len 48, 40 data bytes",
         header,
         "  1   02:00:00:00:01:00     -20          -  -",
         "== frame 6 (seq 4)",
         "verdict   PASS, length 66, len 64, 56 data bytes",
         "  2   02:00:00:00:02:00     -27       5180  -",
         "== frame 8 (seq 5)",
         "verdict   PASS, length " + text_length + ", len " + std::to_string(text_bytes + 8) +
             ", " + at_length + " data bytes",
         "  | " + kText[2],
         "  3   02:00:00:00:03:00     -48       2437  lab-2g",
         "== frame 9 (seq 6)",
         "response  7e 06 00 00 00 08 00 38 00 7e",
         "== frame 4 (seq 7)",
         "response  7e 07 00 00 00 08 00 38 00 7e",
         "== PASS: 8 of 8 answers passed",
         "access points seen: 4",
         header,
         "  1   02:00:00:00:01:00     -20       2412  bench-24",
         "  2   02:00:00:00:02:00     -27       5180  bench-5g",
         "  3   02:00:00:00:03:00     -48       2437  lab-2g",
         "  4   02:00:00:00:04:00     -61       5745  lab-5g"});
    // The library's own account of each step is shown with its answer.
    expect_lines_in_order(r.out,
                          {"== frame 5 (seq 3)",
                           "pc->morve:11 number--> [7e 3 0 0 0 9 0 38 10 5 7e]testWIFI cmd = 5",
                           "request   7e 03 00 00 00 09 00 38 10 05 7e"});
}

TEST(MorveHost, WholeTestAsJson) {
    const HostRun r = run_host({"--json", "AT+WIFITEST", "1", "2", "5", "6", "8", "9", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 10U) << r.out;

    const json &reg = lines[0];
    EXPECT_EQ(reg["kind"], "registration");
    EXPECT_EQ(reg["library"], "/usr/lib/quillon/libmerrow.so");
    EXPECT_EQ(reg["num"], 2);
    EXPECT_EQ(reg["entries"],
              json::parse(R"([{"index":0,"type":56,"subtype":16,"at_cmd":"","diag":true,"at":false},
                  {"index":1,"type":57,"subtype":16,"at_cmd":"AT+WIFITEST","diag":false,"at":true}])"));

    const json &at = lines[1];
    EXPECT_EQ(at["kind"], "at");
    EXPECT_EQ(at["pass"], true);
    EXPECT_EQ(at["rows"], kText);
    EXPECT_EQ(at["aps"], json(kAps));
    EXPECT_EQ(at["returned"], at["response"].get<std::string>().size());

    const int commands[] = {1, 2, 5, 6, 8, 9, 4};
    for (int i = 0; i < 7; ++i) {
        const json &a = lines[static_cast<size_t>(2 + i)];
        SCOPED_TRACE("frame " + std::to_string(commands[i]));
        EXPECT_EQ(a["kind"], "frame");
        EXPECT_EQ(a["pass"], true);
        EXPECT_EQ(a["verdict"], "pass");
        EXPECT_EQ(a["seq"], i + 1);
        EXPECT_EQ(a["command_byte"], commands[i]);
        EXPECT_EQ(a["result"], 0);
        EXPECT_EQ(a["len"].get<int>() + 2, a["returned"].get<int>());
        EXPECT_NE(a["output"].get<std::string>().find(
                      "testWIFI cmd = " + std::to_string(commands[i]) + "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(lines[2]["request"], "7e0100000009003810017e");
    EXPECT_EQ(lines[2]["response"], "7e01000000080038007e");
    EXPECT_EQ(lines[2]["aps"], json::array());
    EXPECT_EQ(lines[4]["data_bytes"], 40);
    EXPECT_EQ(lines[4]["aps"], only({"signal"}));
    EXPECT_EQ(lines[5]["data_bytes"], 56);
    EXPECT_EQ(lines[5]["aps"], only({"signal", "frequency"}));
    EXPECT_EQ(lines[6]["rows"], kText);
    EXPECT_EQ(lines[6]["aps"], json(kAps));

    const json &summary = lines[9];
    EXPECT_EQ(summary["kind"], "summary");
    EXPECT_EQ(summary["pass"], true);
    EXPECT_EQ(summary["answers"], 8);
    EXPECT_EQ(summary["passed"], 8);
    EXPECT_EQ(summary["aps"], json(kAps));
}

TEST(MorveHost, AnyFailedAnswerFailsTheRun) {
    // A show before any scan; an AT command nobody registered; a frame of a
    // subtype nobody serves.
    const HostRun r =
        run_host({"--json", "5", "AT+NOSUCH", "hex:7e 01 00 00 00 09 00 38 11 07 7e"});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 5U) << r.out;
    EXPECT_EQ(lines[1]["pass"], false);
    EXPECT_EQ(lines[1]["verdict"], "fail");
    EXPECT_EQ(lines[1]["result"], 1);
    EXPECT_EQ(lines[1]["response"], "7e01000000080038017e");
    EXPECT_EQ(lines[2]["pass"], false);
    EXPECT_EQ(lines[2]["verdict"], "fail: no entry serves this AT command");
    EXPECT_EQ(lines[3]["pass"], false);
    EXPECT_EQ(lines[3]["verdict"], "fail: no entry serves this frame");
    EXPECT_EQ(lines[4]["pass"], false);
    EXPECT_EQ(lines[4]["passed"], 0);
}

TEST(MorveHost, TypedCommandsKeepTheirOwnSequence) {
    const HostRun r =
        run_host({"--json", "--seq", "100"},
                 "1\n\n  hex:7e 2a 00 00 00 09 00 38 10 07 7e\nbogus\nat+wifitest\n4\nquit\n5\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("not a command: bogus"), std::string::npos) << r.err;
    const std::vector<json> lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 6U) << r.out;
    EXPECT_EQ(lines[1]["seq"], 100);
    EXPECT_EQ(lines[1]["command_byte"], 1);
    // A raw frame carries its own number and does not use up the host's.
    EXPECT_EQ(lines[2]["seq"], 42);
    EXPECT_EQ(lines[2]["response"], "7e2a000000080038007e");
    EXPECT_EQ(lines[3]["kind"], "at"); // matched without regard to case
    EXPECT_EQ(lines[3]["pass"], true);
    EXPECT_EQ(lines[4]["seq"], 101);
    EXPECT_EQ(lines[4]["command_byte"], 4);
    EXPECT_EQ(lines[5]["answers"], 4); // nothing after "quit"
}

TEST(MorveHost, APlugInThatCannotBeLoadedEndsWith255) {
    const HostRun r = run_host({"--lib", "/nonexistent/libmerrow.so", "1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("/nonexistent/libmerrow.so"), std::string::npos) << r.err;
    EXPECT_TRUE(board::tool_runs().empty());
}

TEST(MorveHost, ABadCommandIsRefusedBeforeAnythingRuns) {
    const HostRun r = run_host({"1", "hex:7e0", "4"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a command: hex:7e0"), std::string::npos) << r.err;
    EXPECT_TRUE(board::tool_runs().empty());
}

} // namespace
