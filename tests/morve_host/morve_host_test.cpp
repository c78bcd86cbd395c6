// morve-host end to end on the simulated board: real runs of the library
// against the daemon stand-in, each record read back from --json and from
// --record and validated against the shipped schema, each run's outcome,
// cause and exit status checked as line software would read them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/board.h"

namespace {

using nlohmann::json;

// Each run reuses the same files in here (stdin, stdout, stderr, record.json), so two runs must
// not overlap. kBadLines spells this path out in its arguments and expected messages; change them
// together.
const std::string kDir = "/tmp/morve-host-run";

// What one run left behind. The texts are read after the process has ended, so they are complete.
struct HostRun {
    int status; // exit status, or -1 when it did not exit
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, the same as an empty file, so callers that
// care must check the content.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the directory first, so it can be the first call of a test; when the directory is
// already there the mkdir fails harmlessly. The stream closes at the end of its statement, before
// another process is given the path.
std::string write_file(const std::string &name, const std::string &text) {
    mkdir(kDir.c_str(), 0700);
    const std::string path = kDir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// The host as built, through the emulator when the build is for the board.
std::vector<std::string> host_command() {
    // The emulator's command line comes as one string split at '|', so that its parts may hold
    // spaces. An empty string yields no parts and the host is started directly; "a|b" would give
    // a, b and then the host's path.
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

// Runs the host once and waits for it. Input and both outputs go through files rather than pipes,
// so a host that prints a lot cannot block on a full pipe while the test is waiting for it to
// exit.
HostRun run_host(const std::vector<std::string> &args, const std::string &input = "",
                 const std::map<std::string, std::string> &env = {}) {
    // Written even when empty: the child opens this file in any case, and with no input the host
    // then meets end of file at once instead of reading the test's own standard input.
    write_file("stdin", input);
    std::vector<std::string> argv = host_command();
    argv.insert(argv.end(), args.begin(), args.end());
    // execvp takes an array of mutable pointers closed by a null. These point into the strings of
    // argv, so argv must not change from here until the exec.
    std::vector<char *> cargv;
    for (std::string &a : argv) {
        cargv.push_back(a.data());
    }
    cargv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Set in the child alone, so a variable such as BOARD_IFCONFIG_FAIL_UP does not leak into
        // the next case.
        for (const auto &[name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // The two outputs are truncated on opening, so text from the previous run cannot be taken
        // for this one's.
        const int in = open((kDir + "/stdin").c_str(), O_RDONLY);
        const int out = open((kDir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((kDir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
            dup2(err, 2) < 0) {
            // _exit leaves out the exit handlers and the unflushed output copied from the test
            // process, which would otherwise run or be printed twice. 126 and 127 are statuses
            // that no case expects, so a child that could not start the host shows up as a
            // failure.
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
    // A host killed by a signal has no exit status; the -1 keeps a crash apart from the statuses 0
    // to 3 that the cases expect.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(kDir + "/stdout");
    r.err = read_file(kDir + "/stderr");
    return r;
}

// The shipped schema's verdict on a file of records.
void expect_valid_records(const std::string &path) {
    // The path goes into the shell command unquoted, so it must hold no spaces or shell
    // characters; the files passed here lie under kDir with plain names. The validator's output is
    // kept in a file to be shown when it refuses.
    const std::string command = "/usr/bin/python3 " MERROW_SOURCE_DIR
                                "/tests/support/validate_record.py " +
                                path + " >" + kDir + "/validate.out 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << path << ":\n"
                                               << read_file(kDir + "/validate.out") << "\n"
                                               << read_file(path);
}

// Parses with exceptions turned off, so a broken line fails the test without ending it. The broken
// line still gets its place in the result, which keeps the later lines at the indexes recorded_run
// works out.
std::vector<json> json_lines(const std::string &text) {
    std::vector<json> objects;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
        objects.push_back(j);
    }
    return objects;
}

// Runs the host with --json and --record, checks the line shapes (registration
// first, begin and step around each step, the record last and equal to the
// file) and both against the schema; returns the record.
json recorded_run(const std::vector<std::string> &args, const std::string &input,
                  const std::map<std::string, std::string> &env, int &status) {
    const std::string record_file = kDir + "/record.json";
    // Without this, a host that wrote no record would be judged by the file of the run before.
    unlink(record_file.c_str());
    // The options common to all runs go first; the caller's arguments follow, with their own
    // options ahead of the operations.
    std::vector<std::string> all = {"--json", "--record", record_file, "--board-id", "b07"};
    all.insert(all.end(), args.begin(), args.end());
    const HostRun r = run_host(all, input, env);
    // Stored before the checks, so the caller has the exit status even when this function returns
    // early.
    status = r.status;
    const std::string lines_file = write_file("lines.json", r.out);
    expect_valid_records(lines_file);
    expect_valid_records(record_file);
    const std::vector<json> lines = json_lines(r.out);
    // Two lines are the least a run can give: the registration and the record, with no step in
    // between, as in no_command. Fewer would make first and last the same line, or leave none to
    // read.
    if (lines.size() < 2) {
        ADD_FAILURE() << "too few lines:\n" << r.out << r.err;
        return json::object();
    }
    EXPECT_EQ(lines.front()["type"], "registration");
    const json record = lines.back();
    EXPECT_EQ(record["schema"], "merrow-record/1");
    // Parsed without exceptions too, so that a damaged file fails the comparison instead of
    // throwing.
    EXPECT_EQ(json::parse(read_file(record_file), nullptr, false), record);
    const json &steps = record["steps"];
    // Each step adds two lines, so a run of five steps prints 2 + 2 * 5 = 12.
    EXPECT_EQ(lines.size(), 2 + 2 * steps.size()) << r.out;
    for (size_t i = 0; i < steps.size() && 2 + 2 * i < lines.size(); ++i) {
        const json &begin = lines[1 + 2 * i];
        // A copy, because the type key is taken off before comparing: the line on standard output
        // has it, the same step inside the record does not.
        json step = lines[2 + 2 * i];
        EXPECT_EQ(begin, json({{"type", "begin"},
                               {"index", i},
                               {"name", steps[i]["name"]},
                               {"text", steps[i]["text"]}}));
        EXPECT_EQ(step["type"], "step");
        step.erase("type");
        EXPECT_EQ(step, steps[i]);
    }
    EXPECT_EQ(record["board"]["id"], "b07");
    // The kernel's address file ends in a newline; 17 characters are six hex pairs and five
    // colons.
    EXPECT_EQ(record["board"]["mac"], read_file("/sys/class/net/wlan0/address").substr(0, 17));
    return record;
}

// The step's value of `key`, by step name (the first of that name).
const json &step_named(const json &record, const std::string &name) {
    // The reference returned points into the caller's record, which has to outlive it.
    for (const json &s : record["steps"]) {
        if (s["name"] == name) {
            return s;
        }
    }
    // Static, so that the reference stays valid after the return.
    static const json none;
    ADD_FAILURE() << "no step " << name << " in " << record.dump(1);
    return none;
}

// The whole-run test counts on these limits giving eight results in this order: two bands, two
// references, two counts, step time, run time. An entry added here changes the size and the
// indexes it checks. The second reference goes by BSSID and stands for lab-5g, whose -61 lies
// above the minimum of -80.
constexpr const char *kAllLimitsHeld = R"([bands]
required = ["2.4", "5"]
[[reference]]
ssid = "bench-24"
band = "2.4"
signal_min = -70
signal_max = -10
[[reference]]
bssid = "02:00:00:00:04:00"
band = "5"
signal_min = -80
[count]
min_per_band = { "2.4" = 2, "5" = 2 }
[time]
max_step_ms = 120000
max_run_ms = 300000
)";

struct RunCase {
    const char *name;
    std::vector<std::string> args; // commands and options after --json --record --board-id
    std::string input;             // standard input
    json scenario;                 // for the daemon the library starts ("" keeps dual_band)
    const char *limits;            // a limits file, or null
    std::map<std::string, std::string> env;
    const char *outcome;
    const char *cause; // null for none
    int status;
    // The step that decides: its name, outcome and cause, the least it lasted,
    // and text its output must hold ("" for none).
    const char *step;
    const char *step_outcome;
    long step_min_ms;
    const char *output;
    const char *failed_limit;             // kind of the first limit that did not hold, or null
    void (*arm)() = nullptr;              // sets a fault of the board up before the run
    std::vector<std::string> causes = {}; // every cause in order, when more than the first
};

// The board's own fault-scripting ifconfig in place of the real one.
void scripted_ifconfig() {
    ASSERT_EQ(mount(MERROW_SOURCE_DIR "/bench/board/ifconfig-standin", "/usr/sbin/ifconfig",
                    nullptr, MS_BIND, nullptr),
              0)
        << strerror(errno);
}

// A daemon that starts but whose control socket cannot be made: the library
// goes on without a connection.
void unreachable_control_socket() {
    mkdir("/var/run/wpa_supplicant", 0770);
    ASSERT_EQ(mount("tmpfs", "/var/run/wpa_supplicant", "tmpfs", MS_RDONLY, nullptr), 0)
        << strerror(errno);
}

[[maybe_unused]] void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.name;
}

const std::vector<std::string> kFullRun = {"1", "2", "6", "9", "4"};
// Listings with SSIDs: what a reference by SSID needs.
const std::vector<std::string> kSsidRun = {"1", "2", "8", "9", "4"};

// One row per run: name, commands, standard input, scenario, limits, environment;
// outcome, cause, exit status; the deciding step, its outcome, its least
// duration and text of its output; the first limit broken; a fault to arm.
// clang-format off
const RunCase kRuns[] = {
    // Set-up errors.
    {"no_command", {}, "", "", nullptr, {},
     "ERROR", "no-operation", 3, nullptr, nullptr, 0, "", nullptr},
    {"quit_at_once", {}, "quit\n1\n", "", nullptr, {},
     "ERROR", "no-operation", 3, nullptr, nullptr, 0, "", nullptr},
    {"typo_typed_then_the_run_goes_on", {}, "1\n2\n9x\n4\n", "", nullptr, {},
     "ERROR", "bad-command", 3, "bad-command", "ERROR", 0, "", nullptr},
    {"typo_as_argument", {"22x", "4"}, "", "", nullptr, {},
     "ERROR", "bad-command", 3, "bad-command", "ERROR", 0, "", nullptr},
    {"bytes_that_are_no_operation", {"22", "0", "4"}, "", "", nullptr, {},
     "ERROR", "not-an-operation", 3, "frame-22", "ERROR", 0, "testWIFI cmd = 22", nullptr},
    {"plugin_that_will_not_load", {"--lib", "/nonexistent/libmerrow.so", "1"}, "", "", nullptr, {},
     "ERROR", "plugin-not-loaded", 3, nullptr, nullptr, 0, "", nullptr},
    {"plugin_that_does_not_register", {"--lib", NOT_A_PLUGIN_PATH, "1"}, "", "", nullptr, {},
     "ERROR", "plugin-not-registered", 3, nullptr, nullptr, 0, "", nullptr},
    {"no_entry_serves_it", {"AT+NOSUCH", "hex:7e 01 00 00 00 09 00 38 11 02 7e"}, "", "", nullptr, {},
     "ERROR", "no-entry", 3, "at-run", "ERROR", 0, "", nullptr},
    // The board, and every kind of limit.
    {"dual_band_passes", {"AT+WIFITEST", "1", "2", "3", "5", "6", "8", "9", "4"}, "", "", kAllLimitsHeld, {},
     "PASS", nullptr, 0, "open", "PASS", 2000, "attach monitor connection Success!", nullptr},
    {"failed_scan_is_not_hidden_by_a_passing_band_check", {"1", "2", "2", "8", "9", "4"}, "",
     json{{"scan", {"ok", "fail"}}}, nullptr, {},
     "FAIL", "scan-refused", 1, "band-check", "PASS", 0, "", nullptr},
    {"two_ghz_only_board_passes_its_own_check", kFullRun, "", "2ghz_only", nullptr, {},
     "PASS", nullptr, 0, "band-check", "PASS", 0, "wifi5G_flag=0", nullptr},
    {"two_ghz_only_board_fails_a_required_band", kFullRun, "", "2ghz_only", "[bands]\nrequired = [\"2.4\", \"5\"]\n", {},
     "FAIL", "limit-band", 1, "band-check", "PASS", 0, "", "band"},
    {"dual_band_board_sees_no_5ghz_access_point", kFullRun, "",
     json::parse(R"({"access_points": [{"bssid": "02:00:00:00:01:00", "frequency": 2412, "signal": -20, "flags": "[ESS]", "ssid": "a"}]})"),
     nullptr, {},
     "FAIL", "no-5ghz-ap", 1, "band-check", "FAIL", 0, "wifi type 5G check failed", nullptr},
    {"two_ghz_only_board_sees_only_5ghz", kFullRun, "",
     json::parse(R"({"capability": "2.4ghz", "access_points": [{"bssid": "02:00:00:00:02:00", "frequency": 5180, "signal": -27, "flags": "[ESS]", "ssid": "b"}]})"),
     nullptr, {},
     "FAIL", "no-2ghz-ap", 1, "band-check", "FAIL", 0, "wifi type 2.4G check failed", nullptr},
    {"empty_air", {"1", "2", "5", "9", "4"}, "", "empty_air", nullptr, {},
     "FAIL", "no-results", 1, "show-bssid-signal", "FAIL", 0, "ret=-1", nullptr},
    {"reference_signal_out_of_its_window", kSsidRun, "", "",
     "[[reference]]\nssid = \"bench-24\"\nband = \"2.4\"\nsignal_max = -30\n", {},
     "FAIL", "limit-reference", 1, "show-all", "PASS", 0, "", "reference"},
    {"reference_exactly_at_signal_min", kSsidRun, "", "",
     "[[reference]]\nssid = \"bench-24\"\nband = \"2.4\"\nsignal_min = -20\n", {},
     "PASS", nullptr, 0, "show-all", "PASS", 0, "", nullptr},
    {"reference_exactly_at_signal_max", kSsidRun, "", "",
     "[[reference]]\nssid = \"bench-24\"\nband = \"2.4\"\nsignal_max = -20\n", {},
     "PASS", nullptr, 0, "show-all", "PASS", 0, "", nullptr},
    {"reference_on_the_wrong_band", kSsidRun, "", "",
     "[[reference]]\nssid = \"bench-24\"\nband = \"5\"\n", {},
     "FAIL", "limit-reference", 1, "show-all", "PASS", 0, "", "reference"},
    {"two_ghz_only_board_fails_a_5ghz_count", kFullRun, "", "2ghz_only",
     "[count]\nmin_per_band = { \"5\" = 1 }\n", {},
     "FAIL", "limit-count", 1, "band-check", "PASS", 0, "wifi5g_num=0", "count"},
    {"band_check_counts_are_measurements", {"1", "2", "5", "9", "4"}, "", "",
     "[bands]\nrequired = [\"2.4\", \"5\"]\n[count]\nmin_per_band = { \"2.4\" = 2, \"5\" = 2 }\n", {},
     "PASS", nullptr, 0, "band-check", "PASS", 0, "wifi5g_num=2, wifi2g_num=2", nullptr},
    {"failed_step_comes_before_a_failing_limit", {"1", "2", "2", "8", "9", "4"}, "",
     json{{"scan", {"ok", "fail"}}}, "[count]\nmin_per_band = { \"5\" = 3 }\n", {},
     "FAIL", "scan-refused", 1, "show-all", "PASS", 0, "", "count", nullptr,
     {"scan-refused", "limit-count"}},
    // Runs that tested nothing, though no step failed.
    // Left open on purpose: the library still holds its connections when the host exits.
    {"open_only", {"1"}, "", "", nullptr, {{"ASAN_OPTIONS", "detect_leaks=0"}},
     "ERROR", "no-test", 3, "open", "PASS", 2000, "attach monitor connection Success!", nullptr},
    {"close_only", {"4"}, "", "", nullptr, {},
     "ERROR", "no-test", 3, "close", "PASS", 0, "wifi already closed", nullptr},
    {"open_and_close", {"1", "4"}, "", "", nullptr, {},
     "ERROR", "no-test", 3, "close", "PASS", 0, "free connection", nullptr},
    // The library's messages judge a step whatever its handler returned.
    {"empty_air_fails_its_scan", {"1", "2", "4"}, "", "empty_air", nullptr, {},
     "FAIL", "no-results", 1, "scan", "FAIL", 0, "wifinum = 0", nullptr},
    {"capability_query_failed", kSsidRun, "", json{{"capability", "fail"}}, nullptr, {},
     "FAIL", "capability-failed", 1, "scan", "FAIL", 0, "get_cap_ch failed", nullptr},
    {"reference_not_seen", kFullRun, "", "", "[[reference]]\nbssid = \"02:00:00:00:99:00\"\nband = \"5\"\n", {},
     "FAIL", "limit-reference", 1, nullptr, nullptr, 0, "", "reference"},
    {"too_few_per_band", kFullRun, "", "", "[count]\nmin_per_band = { \"5\" = 3 }\n", {},
     "FAIL", "limit-count", 1, nullptr, nullptr, 0, "", "count"},
    {"a_step_too_slow", kFullRun, "", "", "[time]\nmax_step_ms = 1000\n", {},
     "FAIL", "limit-step-time", 1, "open", "PASS", 2000, "", "step-time"},
    {"the_run_too_slow", kFullRun, "", "", "[time]\nmax_run_ms = 1500\n", {},
     "FAIL", "limit-run-time", 1, nullptr, nullptr, 0, "", "run-time"},
    // Open: ten retries half a second apart after the first attempt.
    {"ifconfig_failing", {"1", "2", "4"}, "", "", nullptr, {{"BOARD_IFCONFIG_FAIL_UP", "20"}},
     "FAIL", "no-wlan0", 1, "open", "FAIL", 5000, "SIOCSIFFLAGS: Resource temporarily unavailable", nullptr,
     scripted_ifconfig},
    // A command reply is waited for 10 s.
    {"daemon_never_answers_the_scan", {"1", "2", "4"}, "", json{{"no_reply", {"SCAN"}}}, nullptr, {},
     "FAIL", "scan-timeout", 1, "scan", "FAIL", 10000, "'SCAN' command timed out.", nullptr},
    {"not_connected_at_open_fails_the_open", {"1", "2", "4"}, "", "", nullptr, {},
     "FAIL", "not-connected", 1, "open", "FAIL", 2000, "wpa_ctrl_open2 failed", nullptr,
     unreachable_control_socket},
    {"daemon_never_answers_the_open", {"1", "4"}, "", "never_answers", nullptr, {},
     "FAIL", "daemon-not-answering", 1, "open", "FAIL", 2000, "wifi_connect_to_supplicant Success!", nullptr},
};
// clang-format on

class Runs : public testing::TestWithParam<RunCase> {};

TEST_P(Runs, OutcomeCauseAndExitStatus) {
    const RunCase &c = GetParam();
    if (c.arm != nullptr) {
        c.arm();
    }
    if (!c.scenario.is_string() || !c.scenario.get<std::string>().empty()) {
        if (c.scenario.is_string()) {
            board::use_scenario(c.scenario.get<std::string>());
        } else {
            board::use_scenario(c.scenario);
        }
    }
    std::vector<std::string> args;
    if (c.limits != nullptr) {
        args = {"--limits", write_file("limits.toml", c.limits)};
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    int status = -1;
    const json record = recorded_run(args, c.input, c.env, status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(record["outcome"], c.outcome);
    EXPECT_EQ(record["cause"], c.cause == nullptr ? json(nullptr) : json(c.cause));
    // The first cause is the run's; the rest only when the row names them.
    if (!c.causes.empty()) {
        EXPECT_EQ(record["causes"], json(c.causes));
    } else if (c.cause != nullptr) {
        ASSERT_FALSE(record["causes"].empty());
        EXPECT_EQ(record["causes"][0], c.cause);
    } else {
        EXPECT_EQ(record["causes"], json::array());
    }
    if (c.step != nullptr) {
        const json &s = step_named(record, c.step);
        EXPECT_EQ(s["outcome"], c.step_outcome);
        EXPECT_GE(s.value("duration_ms", -1L), c.step_min_ms);
        EXPECT_NE(s.value("output", std::string()).find(c.output), std::string::npos) << s.dump(1);
    }
    if (c.failed_limit != nullptr) {
        bool found = false;
        for (const json &l : record["limits"]) {
            if (l["outcome"] == "FAIL") {
                EXPECT_EQ(l["kind"], c.failed_limit) << l.dump();
                found = true;
                break;
            }
        }
        EXPECT_TRUE(found) << record["limits"].dump(1);
    } else {
        for (const json &l : record["limits"]) {
            EXPECT_EQ(l["outcome"], "PASS") << l.dump();
        }
    }
    // Every step that did not pass names its cause; every one that did, none.
    for (const json &s : record["steps"]) {
        EXPECT_EQ(s["cause"].is_null(), s["outcome"] == "PASS") << s.dump();
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Runs, testing::ValuesIn(kRuns),
                         [](const testing::TestParamInfo<RunCase> &i) { return i.param.name; });

TEST(MorveHost, AWholeRunRecordsEveryStepTheMeasurementsAndTheLimits) {
    int status = -1;
    const json record =
        recorded_run({"--station", "st-1", "--limits", write_file("limits.toml", kAllLimitsHeld),
                      "1", "2", "5", "8", "9", "4"},
                     "", {}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record["station"], "st-1");
    EXPECT_EQ(record["plugin"]["path"], "/usr/lib/quillon/libmerrow.so");
    EXPECT_EQ(record["plugin"]["loaded"], true);
    EXPECT_EQ(record["plugin"]["registered"], true);
    EXPECT_EQ(record["plugin"]["package_version"], nullptr); // copied onto the board, not installed
    EXPECT_EQ(record["measurements"]["wifi5g_capable"], true);
    EXPECT_EQ(record["measurements"]["count_per_band"], json({{"2.4", 2}, {"5", 2}}));
    EXPECT_EQ(record["measurements"]["access_points"], json::parse(R"([
        {"bssid":"02:00:00:00:01:00","ssid":"bench-24","frequency":2412,"band":"2.4","signal":-20},
        {"bssid":"02:00:00:00:02:00","ssid":"bench-5g","frequency":5180,"band":"5","signal":-27},
        {"bssid":"02:00:00:00:03:00","ssid":"lab-2g","frequency":2437,"band":"2.4","signal":-48},
        {"bssid":"02:00:00:00:04:00","ssid":"lab-5g","frequency":5745,"band":"5","signal":-61}])"));
    const std::vector<std::string> names = {"open",     "scan",       "show-bssid-signal",
                                            "show-all", "band-check", "close"};
    ASSERT_EQ(record["steps"].size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        const json &s = record["steps"][i];
        EXPECT_EQ(s["name"], names[i]);
        EXPECT_EQ(s["result"], 0);
        EXPECT_EQ(s["outcome"], "PASS");
        EXPECT_GE(s["start"].get<std::string>(), record["start"].get<std::string>());
    }
    // An open pauses twice a second.
    EXPECT_GE(record["steps"][0]["duration_ms"].get<long>(), 2000);
    EXPECT_GE(record["duration_ms"].get<long>(), 2000);
    EXPECT_EQ(record["steps"][0]["command"], 1);
    // A show's response carries its data: ten bytes per access point.
    EXPECT_EQ(record["steps"][2]["returned"], 10 + 4 * 10);
    const json &limits = record["limits"];
    ASSERT_EQ(limits.size(), 8U) << limits.dump(1);
    EXPECT_EQ(limits[0], json::parse(R"({"kind":"band","name":"band 2.4","band":"2.4",
        "ssid":null,"bssid":null,"step":null,"measured":true,"unit":null,"min":null,"max":null,
        "outcome":"PASS"})"));
    EXPECT_EQ(limits[2], json::parse(R"({"kind":"reference","name":"bench-24","band":"2.4",
        "ssid":"bench-24","bssid":null,"step":null,"measured":-20,"unit":"dBm","min":-70,"max":-10,
        "outcome":"PASS"})"));
    EXPECT_EQ(limits[3]["measured"], -61);
    EXPECT_EQ(limits[6]["kind"], "step-time");
    EXPECT_EQ(limits[6]["step"], "open");
    EXPECT_EQ(limits[7]["measured"], record["duration_ms"]);
}

// What a line traces a run by: the unit apart from the board, the run id the
// station expects, and the plan: the limits as read, their digest, the commands.
TEST(MorveHost, TheRecordNamesTheUnitTheRunAndThePlan) {
    const std::string limits = "[plan]\nname = \"line-a\"\nversion = \"3\"\n\n[bands]\n"
                               "required = [\"2.4\"]\n";
    int status = -1;
    const json record =
        recorded_run({"--serial", "SN-42", "--slot", "7", "--attempt", "2", "--run-id",
                      "0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c", "--limits",
                      write_file("plan.toml", limits), "1", "2", "8", "4"},
                     "", {}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record["run_id"], "0f8e3c1a-5b2d-4c7e-9a10-3d4e5f6a7b8c");
    EXPECT_EQ(record["dut"], json({{"serial", "SN-42"}, {"slot", "7"}, {"attempt", 2}}));
    EXPECT_EQ(record["board"]["id"], "b07");
    EXPECT_EQ(
        record["plan"],
        json({{"name", "line-a"},
              {"version", "3"},
              {"limits_content", limits},
              // sha256sum of the same bytes
              {"limits_sha256", "c86698f19b3f59e9310d949e4800007a7e442740900539e8a3e859f7238baa04"},
              {"commands", {"1", "2", "8", "4"}}}));
    EXPECT_EQ(record["limits"][0]["unit"], nullptr);
    EXPECT_EQ(record["measurements"]["units"],
              json({{"signal", "dBm"}, {"frequency", "MHz"}, {"count_per_band", "count"}}));
    EXPECT_EQ(record["causes"], json::array());
}

// A board without the station's files takes the limits on standard input:
// the record holds them and their digest as for a file, and names the input.
TEST(MorveHost, LimitsOnStandardInputAreRecordedAsAFilesAre) {
    const std::string limits = "[plan]\nname = \"line-a\"\nversion = \"3\"\n\n[bands]\n"
                               "required = [\"2.4\"]\n";
    int status = -1;
    const json record = recorded_run({"--limits", "-", "1", "2", "8", "4"}, limits, {}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record["limits_file"], "-");
    EXPECT_EQ(record["plan"]["limits_content"], limits);
    // sha256sum of the same bytes, as for the file above
    EXPECT_EQ(record["plan"]["limits_sha256"],
              "c86698f19b3f59e9310d949e4800007a7e442740900539e8a3e859f7238baa04");
    EXPECT_EQ(record["plan"]["name"], "line-a");
    ASSERT_EQ(record["limits"].size(), 1U) << record["limits"].dump(1);
    EXPECT_EQ(record["limits"][0]["outcome"], "PASS");
}

// With /dev/null mounted over the daemon's path, the path still exists but executing it fails. The
// test then follows how one failed open shapes the later steps and the run's cause.
TEST(MorveHost, ADaemonThatCannotStartIsNamed) {
    // The board's daemon program is there but cannot be run.
    ASSERT_EQ(mount("/dev/null", "/usr/sbin/wpa_supplicant", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    int status = -1;
    const json record = recorded_run({"1", "2", "4"}, "", {}, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(record["outcome"], "FAIL");
    // The run keeps the cause of its first failure; the scan that follows fails with a cause of
    // its own, not-connected.
    EXPECT_EQ(record["cause"], "daemon-not-started");
    const json &open = step_named(record, "open");
    // Ten bytes are a response that carries no data. Together with the result 0 it looks like
    // success, so the host's FAIL must come from something other than the library's answer.
    EXPECT_EQ(open["returned"], 10);
    EXPECT_EQ(open["result"], 0); // the library goes on; the host does not
    EXPECT_EQ(open["outcome"], "FAIL");
    EXPECT_GE(open["duration_ms"].get<long>(), 2000);
    EXPECT_NE(open["output"].get<std::string>().find("execl failed"), std::string::npos);
    EXPECT_EQ(step_named(record, "scan")["cause"], "not-connected");
}

TEST(MorveHost, ACapabilityQueryThatFailedLeavesTheCapabilityUnknown) {
    board::use_scenario(json{{"capability", "fail"}});
    int status = -1;
    const json record = recorded_run({"1", "2", "8", "9", "4"}, "", {}, status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(record["cause"], "capability-failed");
    // The band check still prints the library's flag, 0: that is no answer.
    EXPECT_NE(step_named(record, "band-check")["output"].get<std::string>().find("wifi5G_flag=0"),
              std::string::npos);
    EXPECT_EQ(record["measurements"]["wifi5g_capable"], nullptr);
}

TEST(MorveHost, ATwoGhzOnlyBoardReportsItsCapability) {
    board::use_scenario("2ghz_only");
    int status = -1;
    const json record = recorded_run({"1", "2", "6", "9", "4"}, "", {}, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record["measurements"]["wifi5g_capable"], false);
    EXPECT_EQ(record["measurements"]["count_per_band"]["5"], 0);
}

struct BadLine {
    const char *name;
    std::vector<std::string> args;
    const char *err;                                    // part of standard error
    const char *file = "[bands]\nrequired = [\"6\"]\n"; // bad.toml
    std::string input = "";                             // standard input
};

[[maybe_unused]] void PrintTo(const BadLine &c, std::ostream *os) {
    *os << c.name;
}

class BadCommandLines : public testing::TestWithParam<BadLine> {};

TEST_P(BadCommandLines, ExitWithTheUsageStatusBeforeAnythingRuns) {
    const BadLine &c = GetParam();
    write_file("bad.toml", c.file);
    const HostRun r = run_host(c.args, c.input);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(board::tool_runs().empty());
}

const BadLine kBadLines[] = {
    {"unknown_option", {"--bogus", "1"}, "--bogus"},
    {"option_without_its_value", {"1", "--seq"}, "--seq"},
    {"negative_sequence_number", {"--seq", "-1", "1"}, "--seq"},
    {"sequence_number_too_big", {"--seq", "4294967296", "1"}, "--seq"},
    {"bad_limits_file",
     {"--limits", "/tmp/morve-host-run/bad.toml", "1"},
     "/tmp/morve-host-run/bad.toml:2: "},
    {"missing_limits_file",
     {"--limits", "/tmp/morve-host-run/none.toml", "1"},
     "/tmp/morve-host-run/none.toml:0: cannot read"},
    {"limits_that_can_never_fail",
     {"--limits", "/tmp/morve-host-run/bad.toml", "1", "2", "8", "9", "4"},
     "/tmp/morve-host-run/bad.toml:2: ",
     "[count]\nmin_per_band = { \"5\" = 0 }\n"},
    // What each command measures: type-6 records carry no SSID, type-5 no frequency.
    {"ssid_reference_under_records_without_ssids",
     {"--limits", "/tmp/morve-host-run/bad.toml", "1", "2", "6", "9", "4"},
     "/tmp/morve-host-run/bad.toml:2: no command lists SSIDs",
     "\n[[reference]]\nssid = \"bench-24\"\nband = \"2.4\"\n"},
    {"count_without_a_command_that_counts",
     {"--limits", "/tmp/morve-host-run/bad.toml", "1", "2", "5", "4"},
     "/tmp/morve-host-run/bad.toml:2: no command counts",
     "[count]\nmin_per_band = { \"5\" = 1 }\n"},
    {"band_without_a_command_that_counts",
     {"--limits", "/tmp/morve-host-run/bad.toml", "1", "2", "3", "4"},
     "/tmp/morve-host-run/bad.toml:2: no command counts",
     "[bands]\nrequired = [\"5\"]\n"},
    // Limits on standard input are held to what a file is, and named as standard input.
    {"limits_on_stdin_too_large",
     {"--limits", "-", "1"},
     "(standard input):0: larger than 65536 bytes",
     "",
     "[bands]\nrequired = [\"2.4\"]\n" + std::string(65536, '#')},
    {"limits_on_stdin_no_toml",
     {"--limits", "-", "1"},
     "(standard input):2: ",
     "",
     "[bands]\n[bands\n"},
    {"limits_on_stdin_empty",
     {"--limits", "-", "1"},
     "(standard input):1: no limit in the file",
     ""},
    {"limits_on_stdin_unmeasurable",
     {"--limits", "-", "1", "2", "5", "4"},
     "(standard input):2: no command counts",
     "",
     "[count]\nmin_per_band = { \"5\" = 1 }\n"},
    {"limits_on_stdin_with_typed_commands",
     {"--limits", "-"},
     "give the commands as arguments",
     "",
     "[bands]\nrequired = [\"2.4\"]\n"},
    {"run_id_no_uuid", {"--run-id", "run-1", "1"}, "--run-id"},
    {"run_id_in_upper_case", {"--run-id", "0F8E3C1A-5B2D-4C7E-9A10-3D4E5F6A7B8C", "1"}, "--run-id"},
    {"attempt_zero", {"--attempt", "0", "1"}, "--attempt"},
};

INSTANTIATE_TEST_SUITE_P(Table, BadCommandLines, testing::ValuesIn(kBadLines),
                         [](const testing::TestParamInfo<BadLine> &i) { return i.param.name; });

TEST(MorveHost, HelpExitsZeroAndListsTheExitStatuses) {
    const HostRun r = run_host({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--limits"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 ERROR"), std::string::npos) << r.out;
}

TEST(MorveHost, TheHumanViewShowsStepsLimitsAndTheOutcomeWithItsCause) {
    // One limit is broken and one holds: the board shows two 5 GHz access points where three are
    // asked for, while 300000 ms is ample for the run. The outcome line must therefore name
    // limit-count.
    const std::string limits = write_file(
        "limits.toml", "[count]\nmin_per_band = { \"5\" = 3 }\n[time]\nmax_run_ms = 300000\n");
    const HostRun r = run_host({"--limits", limits, "1", "2", "6", "9", "4"});
    EXPECT_EQ(r.status, 1);
    // Written to a file: no colour.
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    // The runs of spaces are part of what is compared, so a change to the column widths has to be
    // made here as well.
    for (const char *line :
         {"== step 0: open (1)", "== step 1: scan (2)", "   PASS  ", "limit       name",
          "count       count 5               2          >= 3              NO", "run-time    run",
          ": 5 steps, ", "\n== FAIL: limit-count\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out;
    }
    // Each step with its duration: the open paused at least 2 s.
    const size_t open_at = r.out.find("\n0    open ");
    // An ASSERT, because the offset below makes no sense when the row was not found.
    ASSERT_NE(open_at, std::string::npos) << r.out;
    // The offset counts from the newline that begins the match; 35 characters on starts the
    // duration column, eight wide. stol skips the padding in front of the number and stops after
    // its last digit.
    EXPECT_GE(std::stol(r.out.substr(open_at + 35, 8)), 2000) << r.out.substr(open_at, 60);
}

// The host in a real terminal (script(1) gives it a pty), with and without NO_COLOR.
TEST(MorveHost, ColourOnlyOnATerminalAndNeverWithNoColor) {
    std::string host;
    for (const std::string &part : host_command()) {
        // The whole command is later put between double quotes for script. The single quotes pass
        // through the outer shell unchanged and keep each part together in the shell that script
        // starts.
        host += "'" + part + "' ";
    }
    // A plug-in that cannot be loaded ends the run early with ERROR and status 3, which is enough
    // to see one coloured word without running any step.
    const std::string run = host + "--lib /nonexistent/libmerrow.so";
    for (const bool no_color : {false, true}) {
        // The -e option makes script return the host's exit status, which is checked below;
        // without it a failed run would look like success. The variable is set for script and
        // inherited by the host.
        const std::string command = std::string(no_color ? "NO_COLOR=1 " : "") + "script -qec \"" +
                                    run + "\" /dev/null </dev/null >" + kDir + "/pty.out 2>&1";
        // The shell opens pty.out before it starts anything, so the directory must be there
        // already.
        mkdir(kDir.c_str(), 0700);
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        const std::string out = read_file(kDir + "/pty.out");
        EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
        // Compares two truths: the word in bold yellow must be there without NO_COLOR and must be
        // absent with it.
        EXPECT_EQ(out.find("\033[1;33mERROR\033[0m") != std::string::npos, !no_color) << out;
        // Goes further than the line above: with NO_COLOR no escape character at all may appear,
        // whatever it would colour.
        EXPECT_EQ(out.find('\033') == std::string::npos, no_color) << out;
    }
}

TEST(MorveHost, TheRecordFileIsWholeOrNotThere) {
    // A directory that cannot take it: no record file, nothing left behind, status 3.
    mkdir(kDir.c_str(), 0700);
    const std::string dir = kDir + "/no-such-dir";
    const HostRun r = run_host({"--record", dir + "/record.json", "22"});
    EXPECT_EQ(r.status, 3);
    // The message tells this failure from the other causes of status 3.
    EXPECT_NE(r.err.find("the record cannot be written"), std::string::npos) << r.err;
    struct stat st {};
    // The directory must still be missing: the host is not to create it in order to place its
    // record.
    EXPECT_NE(stat(dir.c_str(), &st), 0);
}

// Answers bent one way at a time by a plug-in of the tests' own: each is read
// as it is, and only a well-formed one is the board's word.
struct Bend {
    const char *mode;
    const char *command;
    const char *outcome;
    const char *cause;     // null for none
    const char *run_cause; // null for none
};

[[maybe_unused]] void PrintTo(const Bend &c, std::ostream *os) {
    *os << c.mode;
}

class BentAnswers : public testing::TestWithParam<Bend> {};

TEST_P(BentAnswers, AreReadAsTheyAre) {
    const Bend &c = GetParam();
    int status = -1;
    const json record =
        recorded_run({"--lib", BAD_FRAMES_PATH, c.command}, "", {{"BAD_FRAMES", c.mode}}, status);
    ASSERT_EQ(record["steps"].size(), 1U) << record.dump(1);
    const json &s = record["steps"][0];
    EXPECT_EQ(s["outcome"], c.outcome) << s.dump(1);
    EXPECT_EQ(s["cause"], c.cause == nullptr ? json(nullptr) : json(c.cause)) << s.dump(1);
    EXPECT_EQ(record["cause"], c.run_cause == nullptr ? json(nullptr) : json(c.run_cause));
    if (c.cause == nullptr) {
        ASSERT_EQ(record["measurements"]["access_points"].size(), 1U);
        EXPECT_EQ(record["measurements"]["access_points"][0]["bssid"], "02:00:00:00:01:00");
    } else {
        EXPECT_TRUE(record["measurements"]["access_points"].empty());
    }
}

const Bend kBends[] = {
    // A show read well is still no test: nothing was opened or scanned.
    {"good", "3", "PASS", nullptr, "no-test"},
    {"wrong_seq", "3", "ERROR", "bad-response", "bad-response"},
    {"wrong_type", "3", "ERROR", "bad-response", "bad-response"},
    {"wrong_len", "3", "ERROR", "bad-response", "bad-response"},
    {"no_delimiter", "3", "ERROR", "bad-response", "bad-response"},
    {"partial_record", "3", "ERROR", "bad-response", "bad-response"},
    {"too_short", "3", "ERROR", "bad-response", "bad-response"},
    {"result_1", "3", "FAIL", "no-results", "no-results"},
    {"result_2", "3", "ERROR", "bad-response", "bad-response"},
    {"result_127", "3", "ERROR", "bad-response", "bad-response"},
    {"result_255", "3", "ERROR", "bad-response", "bad-response"},
    {"at_good", "AT+WIFITEST", "PASS", nullptr, nullptr},
    {"at_length", "AT+WIFITEST", "ERROR", "bad-response", "bad-response"},
};

INSTANTIATE_TEST_SUITE_P(Table, BentAnswers, testing::ValuesIn(kBends),
                         [](const testing::TestParamInfo<Bend> &i) { return i.param.mode; });

// The schema is strict: each of these bends of a real record is refused.
TEST(RecordSchema, RefusesWhatLineSoftwareCouldNotRead) {
    int status = -1;
    // A single frame that is no operation is enough for a complete record with one step.
    // recorded_run has already put it through the same validator, so a refusal below comes from
    // the bend and not from the record itself.
    const json record = recorded_run({"22"}, "", {}, status);
    // An ASSERT, since two of the bends reach into the first step.
    ASSERT_EQ(record["steps"].size(), 1U);
    const struct {
        const char *name;
        // The lambdas capture nothing and so convert to plain function pointers; each changes the
        // record it is handed in place.
        void (*bend)(json &r);
    } bends[] = {
        {"no cause key", [](json &r) { r.erase("cause"); }},
        {"a key of its own", [](json &r) { r["verdict"] = "PASS"; }},
        {"another schema", [](json &r) { r["schema"] = "merrow-record/2"; }},
        {"an outcome nobody knows", [](json &r) { r["outcome"] = "MAYBE"; }},
        {"a cause off the list", [](json &r) { r["cause"] = "bad-luck"; }},
        {"run id in upper case",
         [](json &r) { r["run_id"] = "6F9619FF-8B86-4011-B42D-00C04FC964FF"; }},
        {"time without milliseconds", [](json &r) { r["start"] = "2026-12-24T21:00:00Z"; }},
        {"step without output", [](json &r) { r["steps"][0].erase("output"); }},
        {"step named oddly", [](json &r) { r["steps"][0]["name"] = "scan-twice"; }},
        {"access point without band",
         [](json &r) {
             // The other keys are present, three of them as null, so that band is the one key
             // missing from the entry.
             r["measurements"]["access_points"] = json::parse(
                 R"([{"bssid":"02:00:00:00:01:00","ssid":null,"frequency":null,"signal":null}])");
         }},
        {"board without hostname", [](json &r) { r["board"].erase("hostname"); }},
    };
    for (const auto &b : bends) {
        // Each bend starts from a fresh copy; otherwise the first one would stay in and cause all
        // later refusals.
        json bent = record;
        b.bend(bent);
        const std::string path = write_file("bent.json", bent.dump());
        const std::string command = "/usr/bin/python3 " MERROW_SOURCE_DIR
                                    "/tests/support/validate_record.py " +
                                    path + " >/dev/null 2>&1";
        EXPECT_NE(std::system(command.c_str()), 0) << b.name;
    }
}

} // namespace
