// The link to the daemon on the simulated board: finding or starting it, the
// two connections, commands and event waits. Each case runs in a fresh board.
#include "supplicant/wifi_interface.h"
#include "tests/support/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <ostream>
#include <sched.h>
#include <set>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The constant serves two roles: it is the first argument expected in the search report when the
// daemon runs by its full path, and the mount point that make_daemon_unexecutable covers.
constexpr char kDaemonPath[] = "/usr/sbin/wpa_supplicant";
constexpr char kCtrlSocket[] = "/var/run/wpa_supplicant/wlan0";
// The fill is not NUL and occurs in no expected reply, so a byte that still holds it was not
// written, and it can be told from the zeros an event wait leaves.
constexpr char kFill = '#';

// Measured on the steady clock, so a change of the wall clock during a test cannot bend the time
// limits checked with it.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string &text, const std::string &piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++n;
    }
    return n;
}

// The control-socket client names its own socket by process id and a counter of opens. In process
// 1234 the command connection is "/tmp/wpa_ctrl_1234-1" and the event connection
// "/tmp/wpa_ctrl_1234-2". The numbers hold only while no earlier open was made in the same
// process.
std::string client_path(int counter) {
    return "/tmp/wpa_ctrl_" + std::to_string(getpid()) + "-" + std::to_string(counter);
}

// Uses lstat, so a symbolic link counts as existing even when its target does not. Every lstat
// error reads as "not there".
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// What the control-socket client reports for one successful open.
std::vector<std::string> open_reports(int counter) {
    return {"wpa_ctrl_open2 bind to " + client_path(counter) + "\n",
            std::string("start to connect ") + kCtrlSocket + " \n",
            "wpa_ctrl_open2 open success \n"};
}

std::vector<std::string> connect_reports() {
    return open_reports(1) + open_reports(2) +
           std::vector<std::string>{"wifi_connect_to_supplicant Success!\n",
                                    "attach monitor connection Success!\n"};
}

std::string search_report(int pid) {
    return "getPidsForCommandName exit commandName wpa_supplicant pid " + std::to_string(pid) +
           "\n";
}

// The kernel ends each argument with a NUL, and the binary read keeps those bytes. A process that
// has ended, or one without a command line, gives an empty string instead of an error.
std::string proc_cmdline(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Pids of processes whose first argument is exactly `argv0`.
std::vector<int> pids_with_argv0(const std::string &argv0) {
    std::vector<int> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        ADD_FAILURE() << "/proc: " << strerror(errno);
        return pids;
    }
    while (const dirent *entry = readdir(proc)) {
        // Entries of /proc that are not processes, such as "self" or "meminfo", give 0 from atoi
        // and are skipped by the test for a positive pid.
        const int pid = atoi(entry->d_name);
        const std::string cmdline = pid > 0 ? proc_cmdline(pid) : "";
        // Only the bytes before the first NUL are compared, and the whole of them.
        // "wpa_supplicant-a" or a full path ending in the name therefore does not match
        // "wpa_supplicant".
        if (!cmdline.empty() && cmdline.substr(0, cmdline.find('\0')) == argv0) {
            pids.push_back(pid);
        }
    }
    closedir(proc);
    return pids;
}

// A shell that stays until killed, started with the argument vector given;
// returns once its command line shows that vector.
int spawn_lookalike(const std::vector<std::string> &argv) {
    std::string expected;
    for (const auto &arg : argv) {
        // Builds the form /proc shows: {"sh", "-c"} becomes "sh", NUL, "-c", NUL, with a NUL after
        // the last argument as well.
        expected += arg + '\0';
    }
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        // The pointers refer to strings in the child's copy of argv, which lives until execv
        // replaces the process image, so nothing has to be copied.
        for (const auto &arg : argv) {
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv("/bin/sh", args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, which must not run or be flushed twice.
        _exit(127);
    }
    // Until execv takes effect the child still shows the test binary's command line, and a search
    // made in that time would miss it. The loop ends on a match or when the patience runs out; the
    // check after it tells the two apart.
    for (const double until = board::now() + board::kPatience;
         proc_cmdline(pid) != expected && board::now() < until;) {
        usleep(10000);
    }
    EXPECT_EQ(proc_cmdline(pid), expected);
    return pid;
}

// SIGKILL takes effect some time after kill returns. For a child of the caller, waitpid blocks
// until it is really gone and reaps it, so later looks at /proc no longer find it.
void end_process(int pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The daemon stand-in's "start" records so far.
std::vector<board::DaemonEvent> daemon_starts() {
    std::vector<board::DaemonEvent> starts;
    for (auto &event : board::daemon_events()) {
        if (event.event == "start") {
            starts.push_back(event);
        }
    }
    return starts;
}

// Two calls with the same size give equal arrays, so comparing a buffer with a new filled<N>()
// checks that not one byte of it was written.
template <size_t N> std::array<char, N> filled() {
    std::array<char, N> buf;
    buf.fill(kFill);
    return buf;
}

// ---------------------------------------------------------------------------
// Finding a running daemon by the first argument of its command line.

struct SearchCase {
    const char *name;
    std::vector<std::vector<std::string>> lookalikes; // argument vectors of /bin/sh
    // Also the index into the pids, since the test spawns the lookalikes in the order listed here.
    int found; // index of the lookalike that is found, -1 for none
};

// The script "sleep 60 & wait" keeps the shell itself alive. With a plain "sleep 60" some shells
// replace themselves with the command, and the made-up first argument would vanish from /proc. In
// the last case "wpa_supplicant" is only an argument behind the script, so the search must pass
// over it and start a daemon.
const SearchCase kSearchCases[] = {
    {"FirstArgumentContainsName", {{"/opt/lab/wpa_supplicant.old", "-c", "sleep 60 & wait"}}, 0},
    {"FirstListedOfTwoMatchesWins",
     {{"wpa_supplicant-a", "-c", "sleep 60 & wait"}, {"wpa_supplicant-b", "-c", "sleep 60 & wait"}},
     0},
    {"NameOnlyInLaterArgument", {{"sh", "-c", "sleep 60 & wait", "wpa_supplicant"}}, -1},
};

void PrintTo(const SearchCase &c, std::ostream *os) {
    *os << c.name;
}

class SupplicantSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(SupplicantSearch, StartsOnlyWhenNoFirstArgumentMatches) {
    const SearchCase &c = GetParam();
    std::vector<int> pids;
    for (const auto &argv : c.lookalikes) {
        pids.push_back(spawn_lookalike(argv));
    }
    // The system log grows through the whole test, so its length before the call marks where the
    // entries of this call begin.
    const size_t mark = board::library_syslog().size();

    board::CapturedStdout out;
    const auto start = Clock::now();
    const int ret = wifi_start_supplicant();
    const double took = seconds_since(start);
    const std::string text = out.text();
    EXPECT_EQ(ret, 0);

    if (c.found >= 0) {
        // /proc lists processes in pid order, so the first one spawned comes first.
        const int pid = pids[c.found];
        board::expect_reports(text,
                              {"find wpa-supplicant, cmdline:" + c.lookalikes[c.found][0] + "\n",
                               search_report(pid), "supplicant already started\n"},
                              mark);
        EXPECT_TRUE(daemon_starts().empty()) << "nothing may be forked";

        // Nothing was forked, so the next call searches again.
        board::CapturedStdout again;
        EXPECT_EQ(wifi_start_supplicant(), 0);
        EXPECT_THAT(again.text(), testing::HasSubstr(search_report(pid)));
    } else {
        // A pid of 0 in the search report means that no process matched.
        board::expect_reports(text, {search_report(0), "supplicant started successfully\n"}, mark);
        // After a fork the call takes at least a second before it reports success; the branch that
        // finds a daemon has no such bound.
        EXPECT_GE(took, 1.0);
        // The control socket is made by the daemon process on its own time, so its start is
        // confirmed by waiting for the path and not by the return of the call.
        EXPECT_TRUE(board::wait_for_path(kCtrlSocket, board::kPatience));
        EXPECT_EQ(daemon_starts().size(), 1u);
    }
    for (int pid : pids) {
        end_process(pid);
    }
}

INSTANTIATE_TEST_SUITE_P(Lookalikes, SupplicantSearch, testing::ValuesIn(kSearchCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SupplicantStart, FindsDaemonStartedByItsPath) {
    // This start writes a "start" record of its own, so the count of 1 checked at the end means
    // that the library added none.
    const int pid = board::start_daemon();
    const size_t mark = board::library_syslog().size();

    board::CapturedStdout out;
    EXPECT_EQ(wifi_start_supplicant(), 0);
    board::expect_reports(out.text(),
                          {std::string("find wpa-supplicant, cmdline:") + kDaemonPath + "\n",
                           search_report(pid), "supplicant already started\n"},
                          mark);
    EXPECT_EQ(daemon_starts().size(), 1u) << "only the test's own start";
}

TEST(SupplicantStart, ExecsDaemonWithExactArguments) {
    board::CapturedStdout out;
    ASSERT_EQ(wifi_start_supplicant(), 0);
    out.text();
    ASSERT_TRUE(board::wait_for_path(kCtrlSocket, board::kPatience));

    const auto starts = daemon_starts();
    ASSERT_EQ(starts.size(), 1u);
    // The first argument is the bare name, although the program is executed from its full path.
    // This is what the exact match in pids_with_argv0 relies on below.
    EXPECT_EQ(starts[0].record.at("argv"), json({"wpa_supplicant", "-s", "-dd", "-Dnl80211",
                                                 "-iwlan0", "-C", "/var/run/wpa_supplicant/"}));
    EXPECT_EQ(pids_with_argv0("wpa_supplicant").size(), 1u);
}

// Kernels before 5.11 refuse CLOSE_RANGE_CLOEXEC; the test binary can play
// one, since the library calls close_range through the dynamic linker.
std::atomic<bool> refuse_close_range{false};

} // namespace

// Defined with C linkage outside the unnamed namespace, so the dynamic linker binds the library's
// calls to this function. It refuses every call while the flag is set, with the EINVAL an older
// kernel gives for a flag it does not know. Otherwise it goes straight to the system call, because
// calling close_range by name would come back here.
extern "C" int close_range(unsigned int first, unsigned int last, int flags) noexcept {
    if (refuse_close_range) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_close_range, first, last, flags));
}

namespace {

class SupplicantDescriptors : public testing::TestWithParam<bool> {};

// Runs once with close_range working and once with it refused, so both ways of keeping descriptors
// from the daemon are held to the same result.
TEST_P(SupplicantDescriptors, DaemonKeepsNoneOfTheHostsDescriptors) {
    refuse_close_range = GetParam();
    // What a host service holds without close-on-exec: a file and a listening
    // socket of its own.
    const int file = open("/tmp/host-file", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(file, 0) << strerror(errno);
    // dup2 gives a copy without close-on-exec, whatever the original had, at a high fixed number
    // that ordinary opens do not reach. Closing the original afterwards leaves 77 as the only
    // descriptor for the file.
    ASSERT_EQ(dup2(file, 77), 77);
    close(file);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0) << strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/tmp/host-service");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(dup2(listener, 78), 78);
    close(listener);

    board::CapturedStdout out;
    // Taken before the start and after the output capture began, so whatever descriptors the
    // capture holds are among those the daemon must not have.
    const std::map<int, std::string> host = board::open_descriptors(getpid());
    ASSERT_EQ(host.count(77), 1u);
    ASSERT_EQ(host.count(78), 1u);
    ASSERT_EQ(wifi_start_supplicant(), 0);
    out.text();
    ASSERT_TRUE(board::wait_for_path(kCtrlSocket, board::kPatience));
    const auto starts = daemon_starts();
    ASSERT_EQ(starts.size(), 1u);
    const int pid = starts[0].record.at("pid").get<int>();

    // Standard input, output and error lead nowhere: a host whose output is
    // read through a pipe must see it end when the host ends.
    const std::map<int, std::string> held = board::open_descriptors(pid);
    ASSERT_FALSE(held.empty());
    for (int fd = 0; fd <= 2; ++fd) {
        ASSERT_EQ(held.count(fd), 1u) << fd;
        EXPECT_EQ(held.at(fd), "/dev/null") << "the daemon's " << fd;
    }
    std::set<std::string> others;
    // Descriptors are compared by what they point to, not by number, so an inherited file is
    // noticed even if it sits at another number in the daemon. Numbers 0 to 2 have been checked
    // above and are left out.
    for (const auto &[fd, target] : held) {
        if (fd > 2) {
            others.insert(target);
        }
    }
    for (const auto &[fd, target] : host) {
        // The daemon may have opened /dev/null for itself, so sharing that target with the host
        // proves nothing.
        if (target != "/dev/null") {
            EXPECT_EQ(others.count(target), 0u)
                << "the daemon holds the host's " << fd << " (" << target << ")";
        }
    }
}

// The parameter says whether the call is refused, so true stands for the kernel without it.
INSTANTIATE_TEST_SUITE_P(Kernels, SupplicantDescriptors, testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "WithoutCloseRange" : "WithCloseRange");
});

TEST(SupplicantStart, SecondStartAfterForkReturnsAtOnceEvenAfterDaemonDied) {
    board::CapturedStdout first;
    ASSERT_EQ(wifi_start_supplicant(), 0);
    first.text();
    ASSERT_TRUE(board::wait_for_path(kCtrlSocket, board::kPatience));

    // The order matters: the first round needs the daemon alive and the second one ends it for
    // good.
    for (const bool daemon_alive : {true, false}) {
        SCOPED_TRACE(daemon_alive ? "daemon running" : "daemon ended");
        if (!daemon_alive) {
            const auto pids = pids_with_argv0("wpa_supplicant");
            ASSERT_EQ(pids.size(), 1u);
            end_process(pids[0]);
        }
        const size_t mark = board::library_syslog().size();
        board::CapturedStdout out;
        EXPECT_EQ(wifi_start_supplicant(), 0);
        // This differs from "supplicant already started" and comes with no search report: after a
        // fork the library goes by what it remembers and does not look at /proc. That is why the
        // answer is the same once the daemon is dead.
        board::expect_reports(out.text(), {"supplicant is already running\n"}, mark);
    }
    EXPECT_EQ(daemon_starts().size(), 1u);
    EXPECT_TRUE(pids_with_argv0("wpa_supplicant").empty());
}

// In the child only; it would mean the child ran the host's exit handlers.
pid_t g_test_pid;
constexpr char kAtexitMark[] = "[exit handler ran in the child]";
// A forked child inherits the registered handlers, and exit would run them there while _exit does
// not. The mark goes out through write and not stdio, so it shows up even if nothing is flushed
// afterwards.
void atexit_probe() {
    if (getpid() != g_test_pid) {
        (void)!write(STDOUT_FILENO, kAtexitMark, sizeof kAtexitMark - 1);
    }
}

// Puts a plain file over the daemon's path in a mount namespace of the test's own.
void make_daemon_unexecutable() {
    // The new mount namespace keeps the covered path visible to this process and its children
    // only. Making a mount namespace needs privileges.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    // Mounts may be shared with the parent namespace by default, and the bind mount below would
    // then spread back to it. Marking the whole tree private stops that.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    const char *plain = "/tmp/not-a-program";
    std::ofstream(plain) << "just text\n";
    ASSERT_EQ(chmod(plain, 0644), 0);
    ASSERT_EQ(mount(plain, kDaemonPath, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    // Even root is refused execution of a file with no execute bit at all, so this holds whichever
    // user runs the test.
    ASSERT_NE(access(kDaemonPath, X_OK), 0);
}

TEST(SupplicantStart, ExecFailureEndsChildAloneAndConnectThenFails) {
    make_daemon_unexecutable();
    g_test_pid = getpid();
    // Must be registered before the start, since the child gets the list of handlers as it stands
    // at the fork.
    atexit(atexit_probe);
    const size_t mark = board::library_syslog().size();

    board::CapturedStdout out;
    constexpr char kPending[] = "[pending before the start]";
    // The fork copies the unflushed buffer. If the child ended through exit, it would write its
    // copy too and the text would appear twice, hence the count of exactly 1 below.
    printf("%s", kPending); // no newline: stays in the stdio buffer
    const auto start = Clock::now();
    // The exec fails in the child only; the parent waits its second and still returns 0.
    EXPECT_EQ(wifi_start_supplicant(), 0);
    EXPECT_GE(seconds_since(start), 1.0);

    int status = 0;
    // Waits for any child, as the library does not hand out the pid. The child must have ended by
    // itself with status 1, the value checked below.
    const pid_t child = waitpid(-1, &status, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const std::string text = out.text();
    EXPECT_EQ(count_of(text, kPending), 1u) << text;
    EXPECT_EQ(text.find(kAtexitMark), std::string::npos) << text;
    const std::vector<std::string> expected = {
        search_report(0), "execl failed (Permission denied)\n", "supplicant failed to start\n",
        "supplicant started successfully\n"};
    for (const auto &message : expected) {
        EXPECT_EQ(count_of(text, message), 1u) << message;
    }
    // Parent and child report at the same time: compare without order.
    auto logged = board::library_syslog();
    logged.erase(logged.begin(), logged.begin() + static_cast<long>(mark));
    EXPECT_THAT(logged, testing::UnorderedElementsAreArray(expected));

    // The failure shows only now: there is no control socket.
    const size_t mark2 = board::library_syslog().size();
    board::CapturedStdout out2;
    EXPECT_EQ(wifi_connect_to_supplicant(), -1);
    auto reply = filled<16>();
    size_t reply_len = reply.size();
    EXPECT_EQ(wifi_command("PING", reply.data(), &reply_len), -1);
    board::expect_reports(
        out2.text(),
        {"wpa_ctrl_open2 bind to " + client_path(1) + "\n",
         std::string("start to connect ") + kCtrlSocket + " \n", "wpa_ctrl_open2 connect failed!\n",
         "wifi_connect_to_supplicant wpa_ctrl_open2 failed \n", "wifi_command - cmd = PING\n",
         "Not connected to wpa_supplicant - \"PING\" command dropped.\n"},
        mark2);
    EXPECT_EQ(reply, filled<16>());
    EXPECT_EQ(reply_len, 16u);
}

// ---------------------------------------------------------------------------
// Connecting.

class SupplicantConnection : public testing::Test {
  protected:
    // Daemon started by the test with `scenario`, then the library connected.
    void connect(const json &scenario = json::object()) {
        if (!scenario.empty()) {
            board::use_scenario(scenario);
        }
        board::start_daemon();
        board::CapturedStdout out;
        ASSERT_EQ(wifi_connect_to_supplicant(), 0) << out.text();
        out.text();
    }

    // "SCAN" on the command connection, which makes the daemon send events.
    static void start_scan() {
        // The reply and the reports of this command are caught here, so they do not mix with what
        // the test captures for the wait that follows.
        std::array<char, 64> scan_reply{};
        size_t scan_len = scan_reply.size();
        board::CapturedStdout scan_out;
        ASSERT_EQ(wifi_command("SCAN", scan_reply.data(), &scan_len), 0);
    }

    // A command on the command connection must be dropped, reply untouched.
    static void expect_not_connected() {
        const size_t mark = board::library_syslog().size();
        auto reply = filled<64>();
        // Differs from the buffer's 64, so a length set to the full size, to zero or to that of
        // some reply would be noticed.
        size_t reply_len = 40;
        board::CapturedStdout out;
        EXPECT_EQ(wifi_command("STATUS", reply.data(), &reply_len), -1);
        board::expect_reports(out.text(),
                              {"wifi_command - cmd = STATUS\n",
                               "Not connected to wpa_supplicant - \"STATUS\" command dropped.\n"},
                              mark);
        EXPECT_EQ(reply, filled<64>());
        EXPECT_EQ(reply_len, 40u);
    }

    // An event wait must give -1 at once without touching anything.
    static void expect_no_event_connection() {
        const size_t mark = board::library_syslog().size();
        auto reply = filled<64>();
        size_t reply_len = 7;
        board::CapturedStdout out;
        // The empty event name would match whatever message came, so only the missing connection
        // can end this call. The result tells the cases apart: -1 here, -3 for a wait that ran out
        // of time.
        EXPECT_EQ(wifi_ctrl_recv_event(reply.data(), 32, &reply_len, "", 3000), -1);
        board::expect_reports(out.text(), {}, mark);
        EXPECT_EQ(reply, filled<64>());
        EXPECT_EQ(reply_len, 7u);
    }
};

TEST_F(SupplicantConnection, ConnectsBothAndAttachesTheEventConnection) {
    board::start_daemon();
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    EXPECT_EQ(wifi_connect_to_supplicant(), 0);
    board::expect_reports(out.text(), connect_reports(), mark);
    // Two connections but a single command: the command connection is opened without sending
    // anything to the daemon.
    EXPECT_EQ(board::daemon_commands(), std::vector<std::string>{"ATTACH"});
    EXPECT_TRUE(exists(client_path(1)));
    EXPECT_TRUE(exists(client_path(2)));
}

TEST_F(SupplicantConnection, NoDaemonLeavesBothClosed) {
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    EXPECT_EQ(wifi_connect_to_supplicant(), -1);
    board::expect_reports(out.text(),
                          {"wpa_ctrl_open2 bind to " + client_path(1) + "\n",
                           std::string("start to connect ") + kCtrlSocket + " \n",
                           "wpa_ctrl_open2 connect failed!\n",
                           "wifi_connect_to_supplicant wpa_ctrl_open2 failed \n"},
                          mark);
    // The client's socket file is made by the bind, before the connect fails, so the failed open
    // has to remove it again.
    EXPECT_FALSE(exists(client_path(1)));
    expect_not_connected();
    expect_no_event_connection();
}

TEST_F(SupplicantConnection, EventConnectionFailureClosesTheCommandConnection) {
    board::start_daemon();
    // A directory at the second client path: its bind fails twice.
    ASSERT_EQ(mkdir(client_path(2).c_str(), 0755), 0);
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    EXPECT_EQ(wifi_connect_to_supplicant(), -1);
    // The bind line for the second path comes twice, once for each try, and is followed by one
    // failure. The directory cannot be unlinked like a stale socket file, so the second try fails
    // as well.
    board::expect_reports(
        out.text(),
        open_reports(1) +
            std::vector<std::string>{"wpa_ctrl_open2 bind to " + client_path(2) + "\n",
                                     "wpa_ctrl_open2 bind to " + client_path(2) + "\n",
                                     "wpa_ctrl_open2 bind failed !\n",
                                     "wifi_connect_to_supplicant wpa_ctrl_open2 failed \n"},
        mark);
    EXPECT_FALSE(exists(client_path(1))) << "the command connection must be closed";
    expect_not_connected();
    expect_no_event_connection();
    // ATTACH is sent only once both connections are open, so the daemon has seen no command at
    // all.
    EXPECT_TRUE(board::daemon_commands().empty());
}

TEST_F(SupplicantConnection, RefusedAttachClosesBothWithoutReport) {
    // The daemon answers the attach, but with a refusal; this is not the case of a missing reply.
    board::use_scenario(json{{"replies", {{"ATTACH", "FAIL\n"}}}});
    board::start_daemon();
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    EXPECT_EQ(wifi_connect_to_supplicant(), -1);
    // "wifi_connect_to_supplicant Success!" is reported before the attach, so it appears although
    // the call returns -1. Only the line about the monitor connection is absent.
    board::expect_reports(out.text(),
                          open_reports(1) + open_reports(2) +
                              std::vector<std::string>{"wifi_connect_to_supplicant Success!\n"},
                          mark);
    EXPECT_EQ(board::daemon_commands(), std::vector<std::string>{"ATTACH"});
    EXPECT_FALSE(exists(client_path(1)));
    EXPECT_FALSE(exists(client_path(2)));
    expect_not_connected();
    expect_no_event_connection();
}

TEST_F(SupplicantConnection, CloseWithNothingOpenDoesNothing) {
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    wifi_close_supplicant_connection();
    wifi_close_supplicant_connection();
    board::expect_reports(out.text(), {}, mark);
}

TEST_F(SupplicantConnection, CloseEndsBothWithoutDetachAndLeavesDaemonRunning) {
    connect();
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    wifi_close_supplicant_connection();
    // The second call finds nothing open and must do nothing, so callers may close without keeping
    // track.
    wifi_close_supplicant_connection();
    board::expect_reports(out.text(), {}, mark);

    EXPECT_FALSE(exists(client_path(1)));
    EXPECT_FALSE(exists(client_path(2)));
    // The list still ends with the ATTACH from the connect: closing only drops the sockets and
    // sends the daemon neither a detach nor an order to end.
    EXPECT_EQ(board::daemon_commands(), std::vector<std::string>{"ATTACH"});
    EXPECT_TRUE(exists(kCtrlSocket));
    expect_not_connected();
    expect_no_event_connection();
}

// ---------------------------------------------------------------------------
// Commands: the reply as it arrived, the result, and what stays in the buffer.

struct CommandCase {
    const char *name;
    json replies; // scenario replies, empty for the stand-in's own
    const char *cmd;
    int result;
    std::string reply; // the bytes expected at the front of the buffer
    bool terminated;   // NUL right after the reply; else the fill stays there
    // Handed to the library as the incoming value of the reply length. It may not exceed 4096, the
    // size of the buffer in the test.
    size_t capacity = 4096;
};

// Only PING gets a terminator, and one byte of the capacity is kept for it: with a capacity of 1
// the reply is cut to nothing and just the NUL is written, and with 0 the buffer stays untouched.
// A reply beginning with "FAIL" gives -1, but its text is still delivered.
const CommandCase kCommandCases[] = {
    {"PingIsTerminated", json::object(), "PING", 0, "PONG\n", true},
    {"OtherReplyIsNotTerminated", json::object(), "FOO", 0, "UNKNOWN COMMAND\n", false},
    {"FailBusyIsKept", {{"SCAN", "FAIL-BUSY\n"}}, "SCAN", -1, "FAIL-BUSY\n", false},
    {"FailIsKept", {{"SCAN", "FAIL\n"}}, "SCAN", -1, "FAIL\n", false},
    {"ShortReplyIsNotReadPast", {{"STATUS", "FA"}}, "STATUS", 0, "FA", false},
    {"EmptyReplyIsNotReadPast",
     {{"GET_CAPABILITY channels", ""}},
     "GET_CAPABILITY channels",
     0,
     "",
     false},
    // The terminator only ever goes inside the capacity given.
    {"PingWithNoRoomWritesNothing", json::object(), "PING", 0, "", false, 0},
    {"PingWithRoomForTheTerminatorOnly", json::object(), "PING", 0, "", true, 1},
};

void PrintTo(const CommandCase &c, std::ostream *os) {
    *os << c.name;
}

class SupplicantCommand : public SupplicantConnection,
                          public testing::WithParamInterface<CommandCase> {};

TEST_P(SupplicantCommand, ReturnsReplyAsReceived) {
    const CommandCase &c = GetParam();
    connect(c.replies.empty() ? json::object() : json{{"replies", c.replies}});

    // "FAIL" in the fill: a test that looks past the reply would see it.
    std::array<char, 4096> reply;
    // The pattern lines up with the replies under test. "FA" is followed by the fill's "IL", so
    // the buffer reads "FAIL" although only two bytes arrived; after an empty reply it reads
    // "FAIL" from the start.
    for (size_t i = 0; i < reply.size(); ++i) {
        reply[i] = "FAIL"[i % 4];
    }
    const auto before = reply;
    size_t reply_len = c.capacity;
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    EXPECT_EQ(wifi_command(c.cmd, reply.data(), &reply_len), c.result);
    board::expect_reports(out.text(), {std::string("wifi_command - cmd = ") + c.cmd + "\n"}, mark);

    // An assertion that ends the test, because the length is used as an index just below.
    ASSERT_EQ(reply_len, c.reply.size());
    EXPECT_EQ(std::string(reply.data(), reply_len), c.reply);
    // For "PONG\n" the length is 5, so byte 5 must be NUL and bytes from 6 on must still hold the
    // fill. For a reply without terminator byte 5 or its like keeps the fill too.
    EXPECT_EQ(reply[reply_len], c.terminated ? '\0' : before[reply_len]);
    EXPECT_TRUE(std::equal(reply.begin() + static_cast<long>(reply_len) + 1, reply.end(),
                           before.begin() + static_cast<long>(reply_len) + 1));
    EXPECT_EQ(board::daemon_commands(), (std::vector<std::string>{"ATTACH", c.cmd}));
}

INSTANTIATE_TEST_SUITE_P(Replies, SupplicantCommand, testing::ValuesIn(kCommandCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SupplicantConnection, CommandWithoutReplyTimesOutAfterTenSeconds) {
    connect(json{{"no_reply", json::array({"STATUS"})}});
    auto reply = filled<64>();
    size_t reply_len = reply.size();
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    const auto start = Clock::now();
    // Calls the layer below wifi_command, so the "cmd =" line is not reported. A time-out gives
    // -2, apart from the -1 of a refused or dropped command.
    EXPECT_EQ(wifi_send_command("STATUS", reply.data(), &reply_len), -2);
    EXPECT_GE(seconds_since(start), 10.0);
    board::expect_reports(out.text(), {"'STATUS' command timed out.\n"}, mark);
    EXPECT_EQ(reply, filled<64>());
    EXPECT_EQ(reply_len, 64u);
}

// ---------------------------------------------------------------------------
// Waiting for an event on the attached connection.

constexpr char kStarted[] = "<3>CTRL-EVENT-SCAN-STARTED ";
// The texts are compared exactly, including the "<3>" in front and the space at the end. Callers
// name an event without the prefix, so the wait has to look for it inside the message.
constexpr char kResults[] = "<3>CTRL-EVENT-SCAN-RESULTS ";
constexpr char kBssAdded[] = "<3>CTRL-EVENT-BSS-ADDED 0 0a:1b:2c:3d:4e:5f";

// One wait for an event: what the daemon sends, what the caller asks for, and what must be
// reported and left in the buffer.
struct EventCase {
    const char *name;
    json scenario;
    bool scan; // send "SCAN" first, which makes the daemon send events
    int buffer_len;
    const char *event;
    int timeout_ms;
    // 0 when a message holds the event name, -3 when the time ran out.
    int result;
    std::vector<std::string> received; // reported texts, in order
    std::string reply;                 // left at the front of the buffer
};

// After "SCAN": kStarted at once, then kResults 300 ms later.
const json kPlainScan = {{"events_before_results", json::array()}, {"results_delay_ms", 300}};

// With a buffer of 16 the message is cut to 15 characters, "<3>CTRL-EVENT-S", and a NUL.
// "CTRL-EVENT" lies within that part, so it still matches. The last case sends no SCAN, so no
// message arrives and the full 300 ms pass.
const EventCase kEventCases[] = {
    {"MatchesSubstringBehindLevelPrefix",
     kPlainScan,
     true,
     4096,
     "CTRL-EVENT-SCAN-RESULTS",
     10000,
     0,
     {kStarted, kResults},
     kResults},
    {"EmptyEventMatchesFirstMessage", kPlainScan, true, 4096, "", 10000, 0, {kStarted}, kStarted},
    {"OversizedMessageIsCutInsideBuffer",
     kPlainScan,
     true,
     16,
     "CTRL-EVENT",
     10000,
     0,
     {"<3>CTRL-EVENT-S"},
     "<3>CTRL-EVENT-S"},
    {"TimeOutLeavesBufferZeroed",
     json::object(),
     false,
     100,
     "CTRL-EVENT-SCAN-RESULTS",
     300,
     -3,
     {},
     ""},
};

void PrintTo(const EventCase &c, std::ostream *os) {
    *os << c.name;
}

class SupplicantEvent : public SupplicantConnection,
                        public testing::WithParamInterface<EventCase> {};

TEST_P(SupplicantEvent, WaitsForNamedEvent) {
    const EventCase &c = GetParam();
    connect(c.scenario);
    if (c.scan) {
        start_scan();
    }

    // Larger than buffer_len, to see that nothing past it is touched.
    auto reply = filled<4200>();
    // A wrong value on purpose: the wait has to set the length on a match and on a time-out alike.
    size_t reply_len = 1;
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    const auto start = Clock::now();
    EXPECT_EQ(wifi_ctrl_recv_event(reply.data(), c.buffer_len, &reply_len, c.event, c.timeout_ms),
              c.result);
    const double took = seconds_since(start);

    std::vector<std::string> reports;
    for (const auto &text : c.received) {
        // Spelled as the library reports it; the expected text has to follow.
        reports.push_back("recevied event: " + text);
    }
    if (c.result == 0) {
        reports.push_back(std::string("got target event: ") + c.event);
        EXPECT_EQ(reply_len, c.reply.size());
    } else {
        EXPECT_GE(took, c.timeout_ms / 1000.0);
        // After a time-out the length holds the buffer size and not the size of a message.
        EXPECT_EQ(reply_len, static_cast<size_t>(c.buffer_len));
    }
    board::expect_reports(out.text(), reports, mark);

    const auto len = static_cast<size_t>(c.buffer_len);
    EXPECT_EQ(std::string(reply.data(), c.reply.size()), c.reply);
    EXPECT_TRUE(std::all_of(reply.begin() + static_cast<long>(c.reply.size()),
                            reply.begin() + static_cast<long>(len), [](char b) { return b == 0; }))
        << "the rest of the buffer is zero";
    // For the buffer of 16 this covers bytes 16 to 4199, which must all keep the fill.
    EXPECT_TRUE(std::all_of(reply.begin() + static_cast<long>(len), reply.end(), [](char b) {
        return b == kFill;
    })) << "nothing past buffer_len is written";
}

INSTANTIATE_TEST_SUITE_P(Waits, SupplicantEvent, testing::ValuesIn(kEventCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SupplicantConnection, EventWaitRestartsFullTimeOutAfterOtherMessage) {
    // kStarted at once, kBssAdded a second later, then nothing.
    connect(json{{"events_before_results",
                  json::array({json::object({{"text", kBssAdded}, {"delay_ms", 1000}})})},
                 {"results_event", false},
                 {"results_delay_ms", 0}});
    start_scan();

    // Longer than the 1000 ms before kBssAdded, so that message falls inside the wait. If the
    // time-out counted from the start of the call, it would end about 500 ms after kBssAdded;
    // restarted, it ends about 1500 ms after it.
    constexpr int kTimeoutMs = 1500;
    std::array<char, 256> reply{};
    size_t reply_len = 0;
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    EXPECT_EQ(wifi_ctrl_recv_event(reply.data(), static_cast<int>(reply.size()), &reply_len,
                                   "CTRL-EVENT-SCAN-RESULTS", kTimeoutMs),
              -3);
    // Read from the board's clock and not from Clock, because it is compared with the times in the
    // daemon's event records.
    const double ended = board::now();
    board::expect_reports(
        out.text(),
        {std::string("recevied event: ") + kStarted, std::string("recevied event: ") + kBssAdded},
        mark);

    double last_sent = 0;
    for (const auto &event : board::daemon_events()) {
        if (event.event == "unsolicited" && event.text == kBssAdded) {
            last_sent = event.time;
        }
    }
    // 0 means the record was never found; without this check the comparison below would pass for
    // the wrong reason.
    ASSERT_GT(last_sent, 0.0);
    // The daemon logs just after the send, so allow for that moment.
    EXPECT_GE(ended - last_sent, kTimeoutMs / 1000.0 - 0.02)
        << "a full wait must follow the message that did not match";
    // Two messages went through this buffer without matching, and neither may leave a trace.
    EXPECT_TRUE(std::all_of(reply.begin(), reply.end(), [](char b) { return b == 0; }));
    EXPECT_EQ(reply_len, reply.size());
}

// A buffer without room: -1 at once, although a message is waiting.
class SupplicantEventNoRoom : public SupplicantConnection,
                              public testing::WithParamInterface<int> {};

TEST_P(SupplicantEventNoRoom, FailsWithoutReadingOrWriting) {
    connect(kPlainScan);
    start_scan();
    auto reply = filled<64>();
    size_t reply_len = 7;
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    // The empty name would match the waiting message, so only the length, 0 or -1, can make this
    // fail.
    EXPECT_EQ(wifi_ctrl_recv_event(reply.data(), GetParam(), &reply_len, "", 300), -1);
    board::expect_reports(out.text(), {}, mark);
    EXPECT_EQ(reply, filled<64>());
    EXPECT_EQ(reply_len, 7u);

    // The message is still there for a wait with room.
    std::array<char, 64> room{};
    size_t room_len = 0;
    board::CapturedStdout again;
    EXPECT_EQ(
        wifi_ctrl_recv_event(room.data(), static_cast<int>(room.size()), &room_len, "", 10000), 0);
    // kStarted is the first message the daemon sent after the SCAN, so getting it here shows that
    // the refused wait took nothing off the socket.
    EXPECT_EQ(std::string(room.data(), room_len), kStarted);
}

INSTANTIATE_TEST_SUITE_P(BufferLengths, SupplicantEventNoRoom, testing::Values(0, -1),
                         [](const auto &info) {
                             return info.param == 0 ? std::string("Zero") : std::string("Negative");
                         });

// The type the language allows a signal handler to write; volatile makes the test read the value
// again after the wait.
volatile sig_atomic_t alarms = 0;
// The read and the write are two steps, but SIGALRM is blocked while its own handler runs, so no
// count is lost.
void on_alarm(int) {
    alarms = alarms + 1;
}

TEST_F(SupplicantConnection, InterruptedEventWaitReportsPollError) {
    connect();
    struct sigaction action {};
    action.sa_handler = on_alarm; // no SA_RESTART: poll is not resumed anyway
    sigemptyset(&action.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
    // The alarm repeats until the wait returns: however slow the machine, one
    // of them lands while the wait is in poll.
    itimerval timer{};
    timer.it_value.tv_usec = 50000;
    timer.it_interval.tv_usec = 50000;
    alarms = 0;
    // Armed only after the connection is up, so the alarms cannot interrupt the opening or the
    // attach.
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    auto reply = filled<64>();
    size_t reply_len = 3;
    const size_t mark = board::library_syslog().size();
    board::CapturedStdout out;
    const int ret =
        wifi_ctrl_recv_event(reply.data(), 32, &reply_len, "CTRL-EVENT-SCAN-RESULTS", 10000);
    const itimerval off{};
    // The timer is stopped before the old handler comes back. An alarm arriving under the default
    // action would end the test process.
    ASSERT_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);
    // A last alarm already pending is taken by the handler before it goes.
    ASSERT_EQ(sigaction(SIGALRM, &saved, nullptr), 0);
    // An interrupted poll counts as an error, -1, and the wait is not taken up again, although
    // nearly all of its 10 seconds are left.
    EXPECT_EQ(ret, -1);
    EXPECT_GE(alarms, 1);
    board::expect_reports(out.text(), {"Error poll = -1"}, mark);
    // The length has been set to the buffer size by the time poll fails, unlike the calls without
    // a connection or without room, which leave it alone.
    EXPECT_EQ(reply_len, 32u);
}

} // namespace
