// One table of faults, each through the same body on the simulated board, once
// through the module's operations, once through diagnostic frames and once
// through the AT command's whole run: the fault is set up, one operation (or
// the run) meets it, and its result, its reports and its duration are checked;
// then the fault is removed and open, scan and close must work again in the
// same process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/module/library_calls.h"
#include "tests/support/board.h"

using nlohmann::json;

// open is interposed (the library calls it through the dynamic linker): when
// asked, "/proc" cannot be opened. Otherwise it is the C library's. fork fails
// on request through library_calls.
namespace {
bool deny_proc = false;
} // namespace

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (deny_proc && strcmp(path, "/proc") == 0) {
        errno = EACCES;
        return -1;
    }
    static auto real = reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open"));
    return real(path, flags, mode);
}

namespace {

constexpr char kHeader[] = "bssid / frequency / signal level / flags / ssid\n";

enum class Step { open, scan, open_and_scan };
// The module's operations called directly, or the same operations as the
// service asks for them: diagnostic frames through testWIFI, or the AT
// command's run through testHalvicWifi (open, scan, text, band check, close),
// the radio opened first where the fault is met by the scan.
enum class Road { operations, frames, at_command };

struct FaultCase {
    const char *name;
    json scenario;                    // for the daemon the test starts
    bool daemon_first;                // false: the library must find or start one
    Step step;                        // the operation that meets the fault
    std::function<void()> arm;        // sets the fault up, just before the step
    std::function<void()> disarm;     // removes it, just after
    int want;                         // the step's result
    std::vector<std::string> reports; // printed in this order ("@PID@": our pid)
    double min_seconds;               // the step took at least this long
    std::function<void(const std::string &printed, Road road)> check; // anything else it leaves
    // The AT run's report of the step that failed it (it answers -1), or null
    // when it answers its text's length.
    const char *at_failure;
};
[[maybe_unused]] void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

void nothing() {}

void wait_until_daemon_gone() {
    for (const double until = board::now() + board::kPatience;
         board::daemon_answers() && board::now() < until;) {
        usleep(10000);
    }
    ASSERT_FALSE(board::daemon_answers()) << "the daemon did not exit";
}

void stop_daemon(int pid) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

std::string with_pid(std::string text) {
    const std::string mark = "@PID@";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, mark.size(), std::to_string(getpid()));
    }
    return text;
}

// Each of `reports` occurs in `printed`, in this order.
void expect_in_order(const std::string &printed, const std::vector<std::string> &reports) {
    size_t at = 0;
    for (const std::string &r : reports) {
        const std::string want = with_pid(r);
        const size_t found = printed.find(want, at);
        ASSERT_NE(found, std::string::npos)
            << "missing, or out of order: \"" << want << "\"\nprinted:\n"
            << printed;
        at = found + want.size();
    }
}

int lowest_free_fd() {
    const int fd = dup(0);
    close(fd);
    return fd;
}

rlimit saved_nofile;
// Room for `spare` more descriptors than are open now.
void limit_descriptors(int spare) {
    getrlimit(RLIMIT_NOFILE, &saved_nofile);
    rlimit low = saved_nofile;
    low.rlim_cur = static_cast<rlim_t>(lowest_free_fd() + spare);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
}
void restore_descriptors() {
    setrlimit(RLIMIT_NOFILE, &saved_nofile);
}

std::vector<int> fillers;
void occupy_descriptors_below_1024() {
    getrlimit(RLIMIT_NOFILE, &saved_nofile);
    rlimit more = saved_nofile;
    more.rlim_cur = std::max<rlim_t>(more.rlim_cur, 2048);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0) << strerror(errno);
    for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1024; fd = dup(fd)) {
        fillers.push_back(fd);
    }
    close(lowest_free_fd() - 1); // the one dup that reached 1024
}
void release_descriptors() {
    for (int fd : fillers) {
        close(fd);
    }
    fillers.clear();
}

// Sockets of this process at descriptors 1024 and above.
int sockets_from_1024() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (const dirent *e = readdir(d)) {
        char target[64] = "";
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (atoi(e->d_name) >= 1024 && readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            strncmp(target, "socket:", 7) == 0) {
            ++n;
        }
    }
    closedir(d);
    return n;
}

std::string client_path(int n) {
    return "/tmp/wpa_ctrl_" + std::to_string(getpid()) + "-" + std::to_string(n);
}

std::string name_of(int i) {
    return std::string(reinterpret_cast<const char *>(sAPs[i].name),
                       strnlen(reinterpret_cast<const char *>(sAPs[i].name), 32));
}

std::string long_result_line() {
    return "02:00:00:00:01:00\t2412\t-20\t[ESS]\t" + std::string(267, 'x') + "\n";
}

const char kOpenFailed[] = "wifiOpen fail\n";
const char kScanFailed[] = "wifi_ScanAP fail\n";
const char k5gFailed[] = "wifi type 5G check failed\n";

const std::string kOddSsid = std::string("%n%s%x%n\xff\xfe\xc3\x28", 12);

std::vector<FaultCase> fault_cases() {
    std::vector<FaultCase> cases;
    cases.push_back({"DaemonNeverReplies",
                     {{"no_reply", {"GET_CAPABILITY channels"}}},
                     true,
                     Step::scan,
                     nothing,
                     nothing,
                     0,
                     {"'GET_CAPABILITY channels' command timed out.\n",
                      "wifi_command - get_cap_ch failed ret= -2\n", "wifi_command - cmd = SCAN\n",
                      "got target event: CTRL-EVENT-SCAN-RESULTS"},
                     10.0,
                     [](const std::string &, Road) {
                         EXPECT_EQ(wifinum, 4) << "the same connection still serves the scan";
                     },
                     nullptr});
    cases.push_back(
        {"LateReplyIsTakenByALaterRequest",
         {{"reply_delay_ms", {{"GET_CAPABILITY channels", 11500}}}, {"results_delay_ms", 3000}},
         true,
         Step::scan,
         nothing,
         nothing,
         0,
         {"'GET_CAPABILITY channels' command timed out.\n",
          "wifi_command - get_cap_ch failed ret= -2\n",
          "command scan_result =\n Mode[G] Channels: 1 2 3"},
         13.0,
         [](const std::string &, Road) {
             // The capability lines after the first, taken for access points.
             EXPECT_EQ(wifinum, 2);
             EXPECT_STREQ(reinterpret_cast<const char *>(sAPs[0].bssid),
                          "Mode[A] Channels: 36 40 44 48 1");
         },
         nullptr});
    {
        json results = {{"concat", {kHeader, {{"repeat", long_result_line()}, {"times", 400}}}}};
        cases.push_back(
            {"DatagramsFarLargerThanTheBuffers",
             {{"replies",
               {{"GET_CAPABILITY channels", {{"repeat", "Mode[A] "}, {"times", 20000}}},
                {"SCAN_RESULTS", results}}},
              {"events_before_results", {"<3>CTRL-EVENT-BSS-ADDED " + std::string(100000, 'y')}}},
             true,
             Step::scan,
             nothing,
             nothing,
             0,
             {"command get_cap_ch rsp = Mode[A] Mode[A] ", "wifi5G_flag=1\n\n",
              "recevied event: <3>CTRL-EVENT-BSS-ADDED yyyy", "len=4095\n"},
             0.0,
             [](const std::string &, Road) {
                 // 13 whole lines and the start of a 14th in 4095 bytes.
                 EXPECT_EQ(wifinum, 14);
                 EXPECT_EQ(sAPs[13].frequency, 2412);
                 EXPECT_EQ(name_of(0), std::string(32, 'x'));
             },
             k5gFailed});
    }
    cases.push_back(
        {"RefusalFillingTheBuffer",
         {{"replies", {{"SCAN", {{"concat", {"FAIL", {{"repeat", "z"}, {"times", 10000}}}}}}}}},
         true,
         Step::scan,
         nothing,
         nothing,
         -1,
         // Cut to the 4095 characters the buffer holds with its terminator.
         {"wifi_command - scan failed: FAIL"},
         0.0,
         [](const std::string &printed, Road) {
             const std::string cut = "scan failed: FAIL" + std::string(4091, 'z');
             const size_t at = printed.find(cut);
             ASSERT_NE(at, std::string::npos);
             EXPECT_NE(printed.c_str()[at + cut.size()], 'z') << "cut at 4095 characters";
         },
         kScanFailed});
    {
        std::vector<std::string> flood(100, "<3>CTRL-EVENT-BSS-ADDED 9 02:00:00:00:09:00");
        cases.push_back({"FloodOfMessagesOnTheCommandConnection",
                         {{"push_before_reply", {{"SCAN_RESULTS", flood}}}},
                         true,
                         Step::scan,
                         nothing,
                         nothing,
                         0,
                         {"command scan_result =\n bssid / frequency"},
                         0.0,
                         [](const std::string &, Road) { EXPECT_EQ(wifinum, 4); },
                         nullptr});
    }
    cases.push_back({"FormatsAndBytesThatAreNotUtf8InAnSsidArePrintedAsData",
                     {{"replies",
                       {{"SCAN_RESULTS",
                         {{"concat",
                           {kHeader,
                            "02:00:00:00:01:00\t2412\t-20\t[ESS]\t%n%s%x%n",
                            {{"hex", "fffec328"}},
                            "\n02:00:00:00:02:00\t5180\t-27\t[ESS]\t%s%s%s%s%s%s%s%s\n"}}}}}}},
                     true,
                     Step::scan,
                     nothing,
                     nothing,
                     0,
                     {"wifiinfo[0]=02:00:00:00:01:00\t2412\t-20\t[ESS]\t" + kOddSsid + "\n",
                      "wifiinfo[1]=02:00:00:00:02:00\t5180\t-27\t[ESS]\t%s%s%s%s%s%s%s%s\n"},
                     0.0,
                     [](const std::string &, Road) {
                         EXPECT_EQ(name_of(0), kOddSsid);
                         bool logged = false;
                         for (const std::string &m : board::library_syslog()) {
                             logged = logged || m.find("[ESS]\t" + kOddSsid) != std::string::npos;
                         }
                         EXPECT_TRUE(logged)
                             << "the system log carries the SSID's bytes as they are";
                     },
                     nullptr});
    cases.push_back(
        {"DaemonExitsBetweenTwoCommands",
         {{"exit_after_commands", 1}}, // the ATTACH of wifi_open
         true,
         Step::scan,
         wait_until_daemon_gone,
         nothing,
         -1,
         {"wifi_command - cmd = GET_CAPABILITY channels\n", "wpa_ctrl_request send errno = 111\n",
          "wifi_command - get_cap_ch failed ret= -1\n", "wifi_command - cmd = SCAN\n",
          "wifi_command - scan failed: "},
         0.0,
         nullptr,
         kScanFailed});
    cases.push_back({"ProcCannotBeRead",
                     json::object(),
                     false,
                     Step::open,
                     [] { deny_proc = true; },
                     [] { deny_proc = false; },
                     0,
                     {"/proc: Permission denied\n", "supplicant started successfully\n",
                      "attach monitor connection Success!\n"},
                     2.0,
                     [](const std::string &, Road road) {
                         // The AT run closes the radio it opened.
                         EXPECT_EQ(wifi_is_started(), road != Road::at_command);
                     },
                     nullptr});
    cases.push_back(
        {"ForkFails",
         json::object(),
         false,
         Step::open,
         [] { module_test::fail_forks(true); },
         [] { module_test::fail_forks(false); },
         0,
         {"getPidsForCommandName exit commandName wpa_supplicant pid 0\n",
          "fork failed (Resource temporarily unavailable)", "wifi_start_supplicant failed\n",
          "wifi_connect_to_supplicant wpa_ctrl_open2 failed \n"},
         2.0,
         [](const std::string &, Road) {
             char reply[64];
             size_t len = sizeof reply;
             EXPECT_EQ(wifi_command("PING", reply, &len), -1) << "not connected";
         },
         kScanFailed});
    cases.push_back(
        {"BindFails",
         json::object(),
         true,
         Step::open,
         // A directory where the client socket file goes: the bind
         // is refused, and so is the one removal.
         [] { ASSERT_EQ(mkdir(client_path(1).c_str(), 0700), 0); },
         [] { rmdir(client_path(1).c_str()); },
         0,
         {"wpa_ctrl_open2 bind to /tmp/wpa_ctrl_@PID@-1\n",
          "wpa_ctrl_open2 bind to /tmp/wpa_ctrl_@PID@-1\n", "wpa_ctrl_open2 bind failed !\n",
          "wifi_connect_to_supplicant wpa_ctrl_open2 failed \n"},
         2.0,
         nullptr,
         kScanFailed});
    cases.push_back({"NoDescriptorsLeft",
                     json::object(),
                     true,
                     Step::open,
                     [] { limit_descriptors(0); },
                     restore_descriptors,
                     -1,
                     // ifconfig inherits the limit and cannot open its socket.
                     {"wifi_eut: load drv(ifconfig wlan0 up) failed, ret = 65280\n",
                      "wifivrek: load driver failed\n"},
                     5.0,
                     [](const std::string &, Road) { EXPECT_FALSE(wifi_is_started()); },
                     kOpenFailed});
    cases.push_back({"OneDescriptorLeft",
                     json::object(),
                     true,
                     Step::open,
                     [] { limit_descriptors(1); },
                     restore_descriptors,
                     0,
                     // /proc takes the one left, so no command line can be read
                     // and a second daemon is started; then the command
                     // connection takes it and the event connection finds none.
                     {"getPidsForCommandName open failed  Too many open files\n",
                      "supplicant started successfully\n",
                      "wpa_ctrl_open2 ctrl->s -1 error:Too many open files\n",
                      "wifi_connect_to_supplicant wpa_ctrl_open2 failed \n"},
                     2.0,
                     [](const std::string &, Road) {
                         EXPECT_FALSE(board::wait_for_path(client_path(1), 0))
                             << "the command connection's file is removed";
                     },
                     kScanFailed});
    cases.push_back(
        {"ControlSocketsAtDescriptors1024AndAbove",
         json::object(),
         true,
         Step::open_and_scan,
         occupy_descriptors_below_1024,
         release_descriptors,
         0,
         {"attach monitor connection Success!\n", "got target event: CTRL-EVENT-SCAN-RESULTS"},
         2.0,
         [](const std::string &, Road road) {
             EXPECT_EQ(wifinum, 4);
             // The AT run closes both: none may stay behind.
             EXPECT_EQ(sockets_from_1024(), road == Road::at_command ? 0 : 2)
                 << "both connections above 1023";
         },
         nullptr});
    return cases;
}

// One frame with a command byte; its result byte as 0 (pass) or -1 (fail).
int frame(unsigned char command) {
    char req[11] = {0x7e, 1, 0, 0, 0, 8, 0, 0x38, 0x10, static_cast<char>(command), 0x7e};
    char rsp[2100];
    memset(rsp, 0x5a, sizeof rsp);
    const int n = testWIFI(req, sizeof req, rsp, sizeof rsp);
    EXPECT_EQ(n, 10) << "no data for an open or a scan";
    return n == 10 && rsp[8] == 0 ? 0 : -1;
}

int open_radio(Road road) {
    return road == Road::frames ? frame(WIFI_OPEN) : wifi_open();
}

int scan_radio(Road road) {
    return road == Road::frames ? frame(WIFI_SCAN_AP) : wifi_scanAP();
}

// What the AT run left in its response buffer, up to the terminator; an
// untouched buffer reads as "(untouched)".
std::string at_text;

int at_run() {
    static char rsp[WIFI_AT_RSP_MIN + 1];
    memset(rsp, 0x5a, sizeof rsp);
    rsp[WIFI_AT_RSP_MIN] = '\0';
    char req[] = "AT+WIFITEST";
    const int ret = testHalvicWifi(req, rsp);
    at_text = static_cast<unsigned char>(rsp[0]) == 0x5a ? "(untouched)" : rsp;
    return ret;
}

int run(Step step, Road road) {
    if (road == Road::at_command) {
        return at_run();
    }
    switch (step) {
    case Step::open:
        return open_radio(road);
    case Step::scan:
        return scan_radio(road);
    case Step::open_and_scan:
        return open_radio(road) == 0 ? scan_radio(road) : -100;
    }
    return -100;
}

class FaultMatrix : public testing::TestWithParam<std::tuple<FaultCase, Road>> {};

TEST_P(FaultMatrix, ReportedWithItsResultAndTheNextOperationWorks) {
    const FaultCase &c = std::get<0>(GetParam());
    const Road road = std::get<1>(GetParam());
    if (board::under_memcheck() && std::string(c.name) == "NoDescriptorsLeft") {
        GTEST_SKIP() << "memcheck emulates the descriptor limit and keeps descriptors of its own";
    }
    // The system-log connection is opened before any descriptor games.
    openlog(nullptr, LOG_NDELAY, LOG_USER);
    board::use_scenario(c.scenario);
    int pid = c.daemon_first ? board::start_daemon() : 0;
    if (c.step == Step::scan) {
        ASSERT_EQ(open_radio(road), 0);
    }

    int ret = 0;
    double took = 0;
    const std::string printed = board::printed_by([&] {
        const double start = board::now();
        c.arm();
        ret = run(c.step, road);
        c.disarm();
        took = board::now() - start;
    });
    if (road == Road::at_command) {
        // The run answers its text's length or -1, and leaves the radio closed.
        if (c.at_failure == nullptr) {
            EXPECT_NE(at_text, "(untouched)");
            EXPECT_EQ(ret, static_cast<int>(at_text.size())) << at_text;
            expect_in_order(printed, {"wifi5g_num=", "remove driver now\n"});
        } else {
            EXPECT_EQ(ret, -1) << at_text;
            expect_in_order(printed, {c.at_failure});
        }
        EXPECT_FALSE(wifi_is_started());
    } else {
        // A frame carries pass or fail, not the code.
        EXPECT_EQ(ret, road == Road::operations ? c.want : c.want < 0 ? -1 : 0);
    }
    expect_in_order(printed, c.reports);
    EXPECT_GE(took, c.min_seconds);
    if (c.check) {
        c.check(printed, road);
    }

    // The fault gone (and a sound daemon in place of a faulty one), the next
    // operations work in the same process.
    EXPECT_EQ(wifi_close(), 0);
    if (pid > 0) {
        stop_daemon(pid);
        board::use_scenario("dual_band");
        pid = board::start_daemon();
    }
    EXPECT_EQ(wifi_open(), 0);
    EXPECT_EQ(wifi_scanAP(), 0);
    EXPECT_EQ(wifinum, 4);
    EXPECT_EQ(wifi_close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix,
                         testing::Combine(testing::ValuesIn(fault_cases()),
                                          testing::Values(Road::operations, Road::frames,
                                                          Road::at_command)),
                         [](const testing::TestParamInfo<std::tuple<FaultCase, Road>> &info) {
                             const Road road = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) +
                                    (road == Road::operations ? "_Operations"
                                     : road == Road::frames   ? "_Frames"
                                                              : "_AtCommand");
                         });

} // namespace
