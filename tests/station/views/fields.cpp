/*
 * Makes the records the view tests show and runs the programs they need. A record starts in
 * full_record, filled in wherever a value is allowed; null_cases lists the ways to null its
 * fields, and with_nulls applies one of them to a copy. The single cases are also folded into one
 * for a FAIL and one for a PASS, because some fields can be null under only one of the two. The
 * station runs either through board::Spawned or on a pseudo-terminal that is read here until it
 * closes, and valid_records hands a text to a Python validator.
 */
#include "tests/station/views/fields.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
    // A band limit has no unit and no bounds; its measure: was the band seen.
    run.limits.push_back({{"kind", "band"},
                          {"name", "band 2.4"},
                          {"band", "2.4"},
                          {"ssid", nullptr},
                          {"bssid", nullptr},
                          {"step", nullptr},
                          {"measured", true},
                          {"unit", nullptr},
                          {"min", nullptr},
                          {"max", nullptr},
                          {"outcome", "PASS"}});
    json record = storage_test::make_record(run);
    record["board"]["machine_id"] = "0123456789abcdef0123456789abcdef";
    record["board"]["serial"] = "SN-0001";
    record["dut"] = {{"serial", "U-0001"}, {"slot", "slot-1"}, {"attempt", 1}};
    const std::string limits = "[[reference]]\nname = \"ap-0\"\nmin = -70\nmax = -10\n";
    record["plan"] = {
        {"name", "wifi-bench"},
        {"version", "1"},
        {"limits_sha256", "ba826182317bdfcd5a4e6c3044e32d3cbfa038f6c1cf2ef7f43059f7208561a1"},
        {"limits_content", limits},
        {"commands", {"1", "2", "6"}}};
    record["limits_file"] = "limits.toml";
    record["log"] = "what the board printed\n";
    return record;
}

namespace {

// A null cause is a PASS's: every step passed.
const std::vector<std::pair<std::string, json>> passed = {
    {"/outcome", "PASS"},
    {"/causes", json::array()},
    {"/steps/2/outcome", "PASS"},
    {"/steps/2/result", 0},
};

// Tells the case by its whole set, not by its name: of the cases in one_by_one only /cause carries
// the list passed.
bool needs_pass(const NullCase &c) {
    return c.set == passed;
}

// A PASS needs its plug-in, and a limit not measured could not hold.
bool needs_failure(const NullCase &c) {
    // The two measured cases are known by their first change, /limits/0/outcome or
    // /limits/1/outcome. The test for an empty set comes first because front() on an empty vector
    // is undefined.
    return c.name == "/plugin" || (!c.set.empty() && c.set.front().first.find("/limits/") == 0);
}

std::vector<NullCase> one_by_one() {
    std::vector<NullCase> cases;
    // A plug-in's own fields before the plug-in, so that nulling all nulls both.
    for (const char *field : {
             "/station",
             "/board/id",
             "/board/mac",
             "/board/machine_id",
             "/board/serial",
             "/board/hostname",
             "/dut/serial",
             "/dut/slot",
             "/dut/attempt",
             "/plugin/path",
             "/plugin/build_id",
             "/plugin/package_version",
             "/plugin",
             "/limits_file",
             "/plan/name",
             "/plan/version",
             "/plan/limits_sha256",
             "/plan/limits_content",
             "/steps/2/command",
             "/steps/2/returned",
             "/steps/2/result",
             "/measurements/access_points/0/ssid",
             "/measurements/access_points/0/signal",
             "/measurements/wifi5g_capable",
             "/measurements/count_per_band/2.4",
             "/measurements/count_per_band/5",
             "/limits/0/band",
             "/limits/0/ssid",
             "/limits/0/bssid",
             "/limits/0/step",
             "/limits/0/min",
             "/limits/0/max",
             "/limits/1/band",
             "/log",
         })
        cases.push_back({field, {}, {field}});
    // An unknown frequency has no band, and 6 GHz is in no band.
    cases.push_back(
        {"/measurements/access_points/0/frequency",
         {},
         {"/measurements/access_points/0/frequency", "/measurements/access_points/0/band"}});
    // 5955 is written first so that the frequency is known while its band is null; in the case
    // above both are null together.
    cases.push_back({"/measurements/access_points/0/band",
                     {{"/measurements/access_points/0/frequency", 5955}},
                     {"/measurements/access_points/0/band"}});
    for (const char *limit : {"/limits/0", "/limits/1"})
        cases.push_back({std::string(limit) + "/measured",
                         {{std::string(limit) + "/outcome", "ERROR"}},
                         {std::string(limit) + "/measured"}});
    cases.push_back({"/cause", passed, {"/cause", "/steps/2/cause"}});
    return cases;
}

// Every field that may be null in a record of this outcome, together.
NullCase all_of(const std::vector<NullCase> &cases, bool pass) {
    NullCase all{pass ? "all_of_a_pass" : "all_of_a_fail", pass ? passed : decltype(passed){}, {}};
    for (const auto &c : cases) {
        // Leaves /cause out of a FAIL, and /plugin with both measured cases out of a PASS; the
        // plug-in's own fields are nulled in both.
        if (pass ? needs_failure(c) : needs_pass(c))
            continue;
        // On a PASS the list passed is in the set already. The band case's frequency of 5955 is
        // left out because the frequency is itself nulled here.
        if (!needs_pass(c) && c.name != "/measurements/access_points/0/band")
            all.set.insert(all.set.end(), c.set.begin(), c.set.end());
        for (const auto &field : c.nulls)
            if (std::find(all.nulls.begin(), all.nulls.end(), field) == all.nulls.end())
                all.nulls.push_back(field);
    }
    return all;
}

} // namespace

const std::vector<NullCase> &null_cases() {
    static const std::vector<NullCase> cases = [] {
        std::vector<NullCase> all = one_by_one();
        const NullCase fail = all_of(all, false);
        const NullCase pass = all_of(all, true);
        all.push_back(fail);
        all.push_back(pass);
        return all;
    }();
    return cases;
}

json with_nulls(json record, const NullCase &nulled) {
    // Sets go before nulls, so a field in both ends up null. Access by pointer turns a null parent
    // into an object: nulling /plugin and then /plugin/path would bring an object back, hence the
    // order of the list in one_by_one.
    for (const auto &[pointer, value] : nulled.set)
        record[json::json_pointer(pointer)] = value;
    for (const auto &field : nulled.nulls)
        record[json::json_pointer(field)] = nullptr;
    return record;
}

// Gives "FAIL no-5ghz-ap" for full_record and just "PASS" once that cause is null. Both keys must
// be present, as [] on a const json does not add a missing one.
std::string verdict(const json &record) {
    const json &cause = record["cause"];
    return record["outcome"].get<std::string>() +
           (cause.is_string() ? " " + cause.get<std::string>() : "");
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
                                  const board::Env &env, unsigned short rows) {
    std::vector<std::string> argv{MERROW_STATION};
    argv.insert(argv.end(), args.begin(), args.end());
    // execv wants writable char pointers ended by a null. They point into argv's strings, so argv
    // must stay unchanged until the exec.
    std::vector<char *> cargv;
    cargv.reserve(argv.size() + 1);
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    int master = -1;
    // The child gets the terminal as its standard input, output and error, already at the given
    // size, so both output streams arrive mixed on master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    board::Result result;
    if (pid < 0)
        return result;
    if (pid == 0) {
        for (const auto &[name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        execv(cargv[0], cargv.data());
        // Reached only if execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the parent sees status 127.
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
        // Waits at most 200 ms, so the deadline is looked at even while the station is silent; an
        // interrupted poll also just goes round again.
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
    // A death by signal is reported as in a shell, so the SIGKILL at the deadline gives 128 + 9 =
    // 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool valid_records(const std::string &text, const std::string &dir, std::string &why) {
    const std::string file = dir + "/records.jsonl";
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before Python opens the file. A second call with the same dir overwrites the first one's
    // records.
    std::ofstream(file) << text;
    board::Spawned check({"python3", VALIDATE_RECORD, file});
    const board::Result r = check.finish(120);
    why = r.out + r.err;
    return r.status == 0;
}

} // namespace views_test
