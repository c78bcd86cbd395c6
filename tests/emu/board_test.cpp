// Runs on the emulated arm64 board (bench/emu): the library at its board path,
// loaded as the console loads it, against the kernel's Wi-Fi stack, the
// distribution's wpa_supplicant and two hostapd access points. Each case runs
// in a fresh boot (tests/emu/run.sh); the cases name the board's setup.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "module/wifi_vrek.h"
#include "tests/support/board.h"

namespace {

constexpr char kLibrary[] = "/usr/lib/quillon/libmerrow.so";
constexpr char kSyslog[] = "/run/board/syslog";
constexpr char kDaemonSocket[] = "/var/run/wpa_supplicant/wlan0";

struct AccessPoint {
    const char *ssid;
    const char *bssid;
    int frequency;
};
// As bench/emu/board/ap-*.conf put them on the air.
constexpr AccessPoint kAp24{"bench-24", "02:00:00:00:24:01", 2412};
constexpr AccessPoint kAp5{"bench-5g", "02:00:00:00:50:01", 5180};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The library as the console finds it: by its path, lazily bound, every name
// looked up at run time.
class Library {
  public:
    Library() {
        handle_ = dlopen(kLibrary, RTLD_LAZY);
        if (handle_ == nullptr)
            ADD_FAILURE() << "dlopen " << kLibrary << ": " << dlerror();
    }
    template <typename T> T *find(const char *name) {
        if (handle_ == nullptr)
            return nullptr;
        void *p = dlsym(handle_, name);
        if (p == nullptr)
            ADD_FAILURE() << "libmerrow does not export " << name;
        return reinterpret_cast<T *>(p);
    }
    // Calls an int(void) operation and returns its result and what it printed.
    struct Run {
        int ret = INT_MIN;
        std::string printed;
    };
    Run call(const char *name) {
        Run r;
        auto *fn = find<int()>(name);
        if (fn == nullptr)
            return r;
        r.printed = board::printed_by([&] { r.ret = fn(); });
        return r;
    }

  private:
    void *handle_ = nullptr;
};

struct Process {
    int pid;
    int ppid;
};

// Live processes running /usr/sbin/wpa_supplicant.
std::vector<Process> daemons() {
    std::vector<Process> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent *e = readdir(proc)) {
        const int pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        char exe[PATH_MAX] = {};
        const std::string base = std::string("/proc/") + e->d_name;
        if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) <= 0 ||
            std::string(exe) != "/usr/sbin/wpa_supplicant")
            continue;
        const std::string stat = read_file(base + "/stat");
        const size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close == std::string::npos ||
            sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z')
            continue;
        found.push_back({pid, ppid});
    }
    closedir(proc);
    return found;
}

// rfkill's soft-block state of the radio behind a network device.
std::string rfkill_dir_of(const std::string &dev) {
    const std::string phy = "/sys/class/net/" + dev + "/phy80211";
    DIR *d = opendir(phy.c_str());
    std::string found;
    if (d == nullptr)
        return found;
    while (dirent *e = readdir(d)) {
        if (std::string(e->d_name).rfind("rfkill", 0) == 0)
            found = phy + "/" + e->d_name;
    }
    closedir(d);
    return found;
}

// The board's system-log lines so far. Sends a marker and waits until the
// syslog daemon has written it, so every record sent before is in the file.
std::vector<std::string> syslog_lines() {
    static int serial = 0;
    const std::string marker = "emu-board-test-marker-" + std::to_string(++serial);
    syslog(LOG_DEBUG, "%s", marker.c_str());
    std::string text;
    for (int i = 0; i < 200; ++i) {
        text = read_file(kSyslog);
        if (text.find(marker) != std::string::npos)
            break;
        usleep(50000);
    }
    EXPECT_NE(text.find(marker), std::string::npos) << "the syslog daemon did not write a record";
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs a shell command line; its standard output and exit status. The output
// goes through a file, not a pipe: the daemon that the library starts inherits
// the descriptor and keeps running, so a pipe would never reach its end.
struct Shell {
    int status = -1;
    std::string out;
};
Shell run_shell(const std::string &command) {
    static int serial = 0;
    const std::string file = "/tmp/emu-board-test-out-" + std::to_string(++serial);
    fflush(stdout);
    const int wait_status = system(("(" + command + ") >" + file).c_str());
    Shell r;
    r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    r.out = read_file(file);
    return r;
}

// Asserts that `pieces` appear in `text` in this order.
void expect_in_order(const std::string &text, const std::vector<std::string> &pieces) {
    size_t at = 0;
    for (const std::string &piece : pieces) {
        const size_t found = text.find(piece, at);
        EXPECT_NE(found, std::string::npos) << "\"" << piece << "\" missing (in order) from:\n"
                                            << text;
        if (found != std::string::npos)
            at = found + piece.size();
    }
}

size_t count_of(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

const wifi_ap_t *entry_named(const wifi_ap_t *table, int count, const char *ssid) {
    for (int i = 0; i < count; ++i) {
        if (std::string(reinterpret_cast<const char *>(table[i].name),
                        strnlen(reinterpret_cast<const char *>(table[i].name), 32)) == ssid)
            return &table[i];
    }
    return nullptr;
}

void expect_entry(const wifi_ap_t *table, int count, const AccessPoint &ap) {
    const wifi_ap_t *e = entry_named(table, count, ap.ssid);
    ASSERT_NE(e, nullptr) << ap.ssid << " not in the table";
    EXPECT_STREQ(reinterpret_cast<const char *>(e->bssid), ap.bssid);
    EXPECT_EQ(e->frequency, ap.frequency);
    EXPECT_LT(e->sig_level, 0) << ap.ssid;
    EXPECT_GT(e->sig_level, -100) << ap.ssid;
}

// Scans and checks the table: exactly the access points on the air, each with
// its BSSID, frequency and a negative signal level; the radio's 5 GHz
// capability seen in any case.
void expect_scan_finds(Library &lib, const std::vector<AccessPoint> &on_air,
                       const std::vector<AccessPoint> &off_air) {
    Library::Run scan = lib.call("wifi_scanAP");
    ASSERT_EQ(scan.ret, 0) << scan.printed;
    EXPECT_NE(scan.printed.find("Mode[A]"), std::string::npos) << scan.printed;
    const int *wifinum = lib.find<int>("wifinum");
    const int *flag5g = lib.find<int>("wifi5G_flag");
    const wifi_ap_t *aps = lib.find<wifi_ap_t>("sAPs");
    ASSERT_TRUE(wifinum && flag5g && aps);
    EXPECT_EQ(*flag5g, 1);
    EXPECT_EQ(*wifinum, static_cast<int>(on_air.size())) << scan.printed;
    for (const AccessPoint &ap : on_air)
        expect_entry(aps, *wifinum, ap);
    for (const AccessPoint &ap : off_air)
        EXPECT_EQ(entry_named(aps, *wifinum, ap.ssid), nullptr) << ap.ssid;
}

void expect_board_is_fresh() {
    EXPECT_TRUE(daemons().empty()) << "a daemon runs before the library started one";
    EXPECT_NE(access(kDaemonSocket, F_OK), 0);
    EXPECT_FALSE(board::wlan0_is_up());
}

TEST(EmulatedBoard, HasNoControlSocketClientPrograms) {
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/bin/"}) {
        for (const char *prog : {"wpa_cli", "hostapd_cli"})
            EXPECT_NE(access((std::string(dir) + prog).c_str(), F_OK), 0) << dir << prog;
    }
}

TEST(EmulatedBoard, OperationsOnTheRealStack) {
    expect_board_is_fresh();
    // Block the board's own radio, so that only the open's "rfkill unblock
    // wifi" lets "ifconfig wlan0 up" succeed.
    const std::string rfkill = rfkill_dir_of("wlan0");
    ASSERT_FALSE(rfkill.empty()) << "wlan0 has no rfkill switch";
    ASSERT_EQ(system(("rfkill block " + rfkill.substr(rfkill.rfind("rfkill") + 6)).c_str()), 0);
    ASSERT_EQ(read_file(rfkill + "/soft"), "1\n");

    Library lib;
    Library::Run open = lib.call("wifi_open");
    EXPECT_EQ(open.ret, 0);
    EXPECT_NE(open.printed.find("wifi_eut: load drv(ifconfig wlan0 up) success, ret = 0"),
              std::string::npos)
        << open.printed;
    EXPECT_EQ(read_file(rfkill + "/soft"), "0\n");
    EXPECT_TRUE(board::wlan0_is_up());
    // The library found no daemon and started the distribution's own.
    const std::vector<Process> started = daemons();
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0].ppid, getpid());
    static const char kCommandLine[] =
        "wpa_supplicant\0-s\0-dd\0-Dnl80211\0-iwlan0\0-C\0/var/run/wpa_supplicant/";
    EXPECT_EQ(read_file("/proc/" + std::to_string(started[0].pid) + "/cmdline"),
              std::string(kCommandLine, sizeof kCommandLine));
    EXPECT_EQ(access(kDaemonSocket, F_OK), 0);

    expect_scan_finds(lib, {kAp24, kAp5}, {});

    Library::Run check = lib.call("wifi_ap_type_check");
    EXPECT_EQ(check.ret, 0) << check.printed;
    EXPECT_NE(check.printed.find("wifi5g_num=1, wifi2g_num=1\n"), std::string::npos)
        << check.printed;
    EXPECT_EQ(check.printed.find("check failed"), std::string::npos) << check.printed;

    Library::Run close = lib.call("wifi_close");
    EXPECT_EQ(close.ret, 0) << close.printed;
    EXPECT_FALSE(board::wlan0_is_up());
    // Closing leaves the daemon running.
    const std::vector<Process> after = daemons();
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0].pid, started[0].pid);
}

TEST(EmulatedBoard, SystemLogHoldsTheLibrarysRecordsAtDebugLevel) {
    Library lib;
    ASSERT_EQ(lib.call("wifi_open").ret, 0);
    ASSERT_EQ(lib.call("wifi_scanAP").ret, 0);
    ASSERT_EQ(lib.call("wifi_close").ret, 0);

    // One record per message, as the syslog daemon writes them:
    // "Dec 22 13:17:40 board user.debug emu_board_test: MORVE:TEXT".
    const std::vector<std::string> expected = {
        "wifi_eut: load drv(ifconfig wlan0 up) success, ret = 0",
        "wifi5G_flag=1",
        "remove driver now",
        "free connection",
    };
    const std::vector<std::string> lines = syslog_lines();
    size_t at = 0;
    for (const std::string &text : expected) {
        const std::string tail = " board user.debug emu_board_test: MORVE:" + text;
        while (at < lines.size() &&
               (lines[at].size() < tail.size() ||
                lines[at].compare(lines[at].size() - tail.size(), tail.size(), tail) != 0))
            ++at;
        EXPECT_LT(at, lines.size()) << "no record ending in \"" << tail << "\" (in order)";
    }
    // Every record of the library carries the prefix and the debug level.
    size_t library_records = 0;
    for (const std::string &line : lines) {
        if (line.find(" emu_board_test: ") == std::string::npos ||
            line.find("marker") != std::string::npos)
            continue;
        ++library_records;
        EXPECT_NE(line.find(" user.debug emu_board_test: MORVE:"), std::string::npos) << line;
    }
    EXPECT_GE(library_records, expected.size());
    // The daemon logs to the same place (-s).
    bool daemon_records = false;
    for (const std::string &line : lines)
        daemon_records = daemon_records || line.find(" wpa_supplicant[") != std::string::npos;
    EXPECT_TRUE(daemon_records);
}

TEST(EmulatedBoard, FiveGigahertzAccessPointStoppedFailsTheBandCheck) {
    expect_board_is_fresh();
    ASSERT_EQ(system("board-ap stop 5g"), 0);

    Library lib;
    ASSERT_EQ(lib.call("wifi_open").ret, 0);
    // The radio still offers 5 GHz; only the access point is gone.
    expect_scan_finds(lib, {kAp24}, {kAp5});

    Library::Run check = lib.call("wifi_ap_type_check");
    EXPECT_EQ(check.ret, -1);
    EXPECT_NE(check.printed.find("wifi type 5G check failed\n"), std::string::npos)
        << check.printed;
    EXPECT_NE(check.printed.find("wifi5g_num=0, wifi2g_num=1\n"), std::string::npos)
        << check.printed;
    EXPECT_EQ(lib.call("wifi_close").ret, 0);
}

TEST(EmulatedBoard, ConsoleThroughAPipe) {
    expect_board_is_fresh();
    // Enter for the start prompt, then one key per line.
    const Shell console = run_shell("printf '\\n1\\n2\\n5\\n8\\n9\\nq\\n' | wifi_test_cli");
    EXPECT_EQ(console.status, 0) << console.out;
    expect_in_order(
        console.out,
        {" option for test action:\n", "press Enter to continue.",
         "Please input command: ", "wifi_eut: load drv(ifconfig wlan0 up) success, ret = 0",
         "Please input command: ", "wifi5G_flag=1\n\n",
         "Please input command: ", "show wifi ap info, type 5:\n", "rsp buff invalid!\n",
         "Please input command: ", "show wifi ap info, type 8:\n", "rsp buff invalid!\n",
         "Please input command: ", "check wifi ap type:\n", "wifi5g_num=1, wifi2g_num=1\n",
         "Please input command: ", "remove driver now\n", "free connection\n"});
    EXPECT_EQ(count_of(console.out, "Please input command: "), 6U);
    EXPECT_EQ(count_of(console.out, "invalid input!"), 0U);
    EXPECT_EQ(count_of(console.out, "check failed"), 0U);
    EXPECT_EQ(count_of(console.out, "testWIFI:"), 0U) << "open or scan failed";
    // The listings: type 5 name, BSSID, level; type 8 name, BSSID, frequency, level.
    for (const AccessPoint &ap : {kAp24, kAp5}) {
        const std::string head = std::string(ap.ssid) + "\t" + ap.bssid + "\t";
        EXPECT_TRUE(std::regex_search(console.out, std::regex(head + "-[1-9][0-9]*\n")))
            << ap.ssid << " not in the type-5 listing";
        EXPECT_TRUE(std::regex_search(
            console.out, std::regex(head + std::to_string(ap.frequency) + "\t-[1-9][0-9]*\n")))
            << ap.ssid << " not in the type-8 listing";
    }
    // Quitting took the radio down; the daemon the console started stays.
    EXPECT_FALSE(board::wlan0_is_up());
    EXPECT_EQ(daemons().size(), 1U);
}

const nlohmann::json *ap_with_bssid(const nlohmann::json &aps, const char *bssid) {
    for (const nlohmann::json &ap : aps) {
        if (ap.value("bssid", "") == bssid)
            return &ap;
    }
    return nullptr;
}

// The service host answers "AT+WIFITEST", then a test over frames, as the
// engineering service would pass them on from a PC tool, and judges the run.
// Its record also goes to the out directory, where the other side checks it
// against this board.
TEST(EmulatedBoard, ServiceHostAtCommandAndFrames) {
    expect_board_is_fresh();
    const Shell host =
        run_shell("morve-host --json --record /mnt/out/record.json AT+WIFITEST 1 2 5 9 4");
    EXPECT_EQ(host.status, 0) << host.out;
    std::vector<nlohmann::json> lines;
    std::istringstream in(host.out);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "not JSON: " << line;
        lines.push_back(std::move(j));
    }
    // Registration, a begin and a step line per command, the record.
    ASSERT_EQ(lines.size(), 1U + 2 * 6 + 1) << host.out;

    const nlohmann::json &reg = lines[0];
    EXPECT_EQ(reg.value("type", ""), "registration");
    EXPECT_TRUE(reg.value("registered", false)) << reg.dump();
    EXPECT_EQ(reg.value("num", 0), 2);
    ASSERT_EQ(reg["entries"].size(), 2U) << reg.dump();
    EXPECT_EQ(reg["entries"][0].value("type", 0), 0x38);
    EXPECT_EQ(reg["entries"][0].value("subtype", 0), 0x10);
    EXPECT_EQ(reg["entries"][1].value("type", 0), 0x39);
    EXPECT_EQ(reg["entries"][1].value("at_cmd", ""), "AT+WIFITEST");

    const nlohmann::json &record = lines.back();
    EXPECT_EQ(record.value("schema", ""), "merrow-record/1");
    EXPECT_EQ(record.value("outcome", ""), "PASS") << record.dump();
    EXPECT_TRUE(record["cause"].is_null()) << record.dump();
    EXPECT_EQ(record, nlohmann::json::parse(read_file("/mnt/out/record.json"), nullptr, false))
        << "the record file differs from the record printed";

    // Each step announced, then reported, in order; the record holds the same.
    const struct {
        const char *name;
        const char *text;
        int returned; // -1: the AT text's length, not known here
    } steps[] = {{"at-run", "AT+WIFITEST", -1},  {"open", "1", 10},       {"scan", "2", 10},
                 {"show-bssid-signal", "5", 30}, {"band-check", "9", 10}, {"close", "4", 10}};
    ASSERT_EQ(record["steps"].size(), std::size(steps)) << record.dump();
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        const nlohmann::json &begin = lines[1 + 2 * i];
        const nlohmann::json &step = lines[2 + 2 * i];
        EXPECT_EQ(begin.value("type", ""), "begin");
        EXPECT_EQ(begin.value("name", ""), steps[i].name);
        EXPECT_EQ(begin.value("text", ""), steps[i].text);
        EXPECT_EQ(step.value("type", ""), "step");
        EXPECT_EQ(step.value("name", ""), steps[i].name);
        EXPECT_EQ(step.value("outcome", ""), "PASS") << step.dump();
        if (steps[i].returned >= 0) {
            EXPECT_EQ(step.value("returned", 0), steps[i].returned);
            EXPECT_EQ(step.value("result", -1), 0);
        } else {
            EXPECT_GT(step.value("returned", 0), 0);
        }
        nlohmann::json stored = step;
        stored.erase("type");
        EXPECT_EQ(record["steps"][i], stored);
    }
    // The AT run's text lists both access points; open and close take the
    // radio up and down through the real tools.
    const std::string at_text = record["steps"][0].value("output", "");
    for (const AccessPoint &ap : {kAp24, kAp5}) {
        EXPECT_TRUE(std::regex_search(at_text, std::regex(std::string("(^|\n)") + ap.ssid + " " +
                                                          std::to_string(ap.frequency) +
                                                          " -[1-9][0-9]* " + ap.bssid + "\n")))
            << ap.ssid << " not in the AT text: " << at_text;
    }
    EXPECT_NE(record["steps"][1].value("output", "").find("load drv(ifconfig wlan0 up) success"),
              std::string::npos);
    EXPECT_NE(record["steps"][4].value("output", "").find("wifi5g_num=1, wifi2g_num=1"),
              std::string::npos);

    // The access points as measured, in one shape.
    const nlohmann::json &measured = record["measurements"];
    ASSERT_EQ(measured["access_points"].size(), 2U) << measured.dump();
    for (const AccessPoint &ap : {kAp24, kAp5}) {
        const nlohmann::json *seen = ap_with_bssid(measured["access_points"], ap.bssid);
        ASSERT_NE(seen, nullptr) << measured.dump();
        EXPECT_EQ(seen->value("ssid", ""), ap.ssid);
        EXPECT_EQ(seen->value("frequency", 0), ap.frequency);
        EXPECT_EQ(seen->value("band", ""), ap.frequency < 5000 ? "2.4" : "5");
        EXPECT_LT(seen->value("signal", 0), 0);
        EXPECT_GT(seen->value("signal", 0), -100);
    }
    EXPECT_EQ(measured["count_per_band"], (nlohmann::json{{"2.4", 1}, {"5", 1}}));
    EXPECT_EQ(measured["wifi5g_capable"], true);
    EXPECT_FALSE(board::wlan0_is_up());
}

} // namespace
