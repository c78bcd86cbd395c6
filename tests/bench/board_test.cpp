// The simulated board itself: what a program run by board-run finds around it.
// Isolation is checked against a second board started from this one (the
// nested board's "host" is this board), so nothing is assumed that a test
// could not see.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/board.h"
#include "tests/support/spawn.h"

namespace {

using board::Env;
using board::Result;
using board::Spawned;

// Reads to end of file instead of asking for the size, since files under /proc and /sys do not
// report a useful one. A file that cannot be opened gives "", so scanning /proc survives a process
// that ends between the listing and the read.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Drops "." and ".." but keeps other dot files, which makes the result comparable with `ls -A`. A
// directory that cannot be opened gives an empty set, the same as one with no entries.
std::set<std::string> names_in(const std::string &path) {
    std::set<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    while (dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.insert(entry->d_name);
    closedir(dir);
    return names;
}

// A trailing newline adds no empty line: "a\nb\n" and "a\nb" both give two lines. Empty lines in
// the middle are kept.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The pid separates test processes on one board and the counter separates calls within a process,
// giving for example "board-test-outer-57-1". Some callers paste the name into a shell command
// unquoted, so `what` must stay free of blanks and shell characters.
std::string unique_name(const char *what) {
    static int count;
    return std::string("board-test-") + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++count);
}

// Pids (as this board numbers them) whose first argument is `name`.
std::vector<int> pids_named(const std::string &name) {
    std::vector<int> pids;
    for (const std::string &entry : names_in("/proc")) {
        // /proc also holds entries such as "sys" and "net"; letting just the all-digit names
        // through also keeps std::stoi below from throwing.
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = read_file("/proc/" + entry + "/cmdline");
        // Arguments in cmdline are separated by NUL, so cutting at the first one compares the
        // whole first argument: a name ending in "-1" does not match one ending in "-10". A
        // process that has ended reads as "" and matches no real name.
        if (cmdline.substr(0, cmdline.find('\0')) == name)
            pids.push_back(std::stoi(entry));
    }
    return pids;
}

// The entries a board carries over from its host when the checkout, the
// build or the working directory lives under `root` (a CI clone in /tmp, say),
// as `ls -A` lists them; "" when none does.
std::string carried_entries(const std::string &root) {
    // A set, because several of the paths may share one top entry, which `ls` would show once.
    std::set<std::string> tops;
    char cwd[4096];
    const char *paths[] = {std::getenv("BOARD_SCENARIOS"), std::getenv("BOARD_RUN"),
                           getcwd(cwd, sizeof cwd)};
    for (const char *path : paths) {
        // realpath resolves symbolic links, so a checkout reached through a link is still
        // recognised by where it really lives. With a null second argument it allocates the
        // result, which has to be freed; freeing null on failure does nothing.
        char *real = path != nullptr ? realpath(path, nullptr) : nullptr;
        const std::string resolved = real != nullptr ? real : "";
        free(real);
        // The slash keeps a sibling such as "/tmpfoo" from counting as inside "/tmp". With root
        // "/tmp", the path "/tmp/ci/build/board-run" leaves "ci/build/board-run", and its top
        // entry is "ci".
        if (resolved.rfind(root + "/", 0) == 0) {
            const std::string rest = resolved.substr(root.size() + 1);
            tops.insert(rest.substr(0, rest.find('/')));
        }
    }
    std::string listing;
    // Each name is followed by a blank, the last one too, to equal what `ls -A | tr '\n' ' '`
    // prints in the nested scripts.
    for (const std::string &top : tops)
        listing += top + " ";
    return listing;
}

// An unset variable becomes "", which the fixture's SetUp turns into a fatal failure before a test
// body can use it as a program path.
std::string board_run() {
    const char *path = getenv("BOARD_RUN");
    return path != nullptr ? path : "";
}

// For nested scripts: how many processes have $1 as their first argument.
const std::string kCountNamed = R"sh(
    count_named() {
        local file count=0
        for file in /proc/[0-9]*/cmdline; do
            [ "$(tr '\0' '\n' <"$file" 2>/dev/null | head -n 1)" = "$1" ] && count=$((count + 1))
        done
        echo "$count"
    }
)sh";

// argv for a bash script on a nested board.
std::vector<std::string> nested(const std::vector<std::string> &board_args,
                                const std::string &script) {
    // Options for board-run come before "--" and the program after it. The script is a single
    // argument, so its quotes and newlines reach bash without passing through another shell.
    std::vector<std::string> argv{board_run()};
    argv.insert(argv.end(), board_args.begin(), board_args.end());
    argv.insert(argv.end(), {"--", "/bin/bash", "-c", script});
    return argv;
}

// For scripts that run through without a conversation. A test that has to look around while the
// board is still up creates the Spawned from nested() itself and calls finish() later.
Result run_nested(const std::vector<std::string> &board_args, const std::string &script,
                  const Env &env = {}) {
    Spawned board(nested(board_args, script), env);
    return board.finish();
}

// "key=value" lines of a nested board's output.
std::map<std::string, std::string> values_of(const std::string &out) {
    std::map<std::string, std::string> values;
    for (const std::string &line : lines_of(out)) {
        // Splits at the first '=', so a value may contain more of them. Lines without one are
        // skipped and a repeated key keeps its last value. Callers index the map with [], which
        // gives "" for a key that was not printed.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

unsigned long sys_net_value(const std::string &interface, const char *attribute) {
    // Base 0 accepts both decimal attributes and ones written with 0x. An attribute that cannot be
    // read gives 0.
    return strtoul(read_file("/sys/class/net/" + interface + "/" + attribute).c_str(), nullptr, 0);
}

bool kernel_says_up(const char *interface) {
    // The socket is just a handle for the ioctl; nothing is sent through it. This asks the kernel
    // directly, which gives the tests a source independent of both ifconfig and
    // board::wlan0_is_up().
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // The request was zeroed, so copying at most IFNAMSIZ - 1 bytes leaves the name terminated
    // even when it is too long.
    strncpy(request.ifr_name, interface, IFNAMSIZ - 1);
    int result = ioctl(fd, SIOCGIFFLAGS, &request);
    close(fd);
    EXPECT_EQ(result, 0) << "SIOCGIFFLAGS " << interface << ": " << strerror(errno);
    // After a failed ioctl the flags are still zero, so the caller gets false along with the
    // recorded failure.
    return (request.ifr_flags & IFF_UP) != 0;
}

// Base of the tests here. A fatal failure in SetUp keeps the test body from running, so bodies may
// rely on board_run() naming a program and on the absolute /run/board paths written out in the
// scripts.
class Board : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(board_run().empty()) << "BOARD_RUN unset: not running under board-run";
        ASSERT_EQ(board::dir(), "/run/board");
    }
};

// --- network ---------------------------------------------------------------

TEST_F(Board, Wlan0IsAVethPairThatTheRealIfconfigRaisesAndLowers) {
    // Compared as a whole set, so an extra interface fails the test just as a missing one does.
    EXPECT_EQ(names_in("/sys/class/net"), (std::set<std::string>{"lo", "wlan0", "wlan0peer"}));
    EXPECT_TRUE(kernel_says_up("lo"));
    EXPECT_FALSE(kernel_says_up("wlan0"));
    EXPECT_FALSE(kernel_says_up("wlan0peer"));
    // Each end of a veth names the other as its link.
    EXPECT_EQ(sys_net_value("wlan0", "iflink"), sys_net_value("wlan0peer", "ifindex"));
    EXPECT_EQ(sys_net_value("wlan0peer", "iflink"), sys_net_value("wlan0", "ifindex"));
    // Without --scripted-ifconfig the command is the host's own binary.
    EXPECT_EQ(read_file("/usr/sbin/ifconfig"), read_file("/run/board/host-sbin/ifconfig"));

    // Raising an interface that is up and lowering one that is down are included on purpose: both
    // must succeed and leave the state as it was.
    static const struct {
        const char *command;
        bool up;
    } steps[] = {
        {"ifconfig wlan0 up", true},    {"ifconfig wlan0 up", true}, {"ifconfig wlan0 down", false},
        {"ifconfig wlan0 down", false}, {"ifconfig wlan0 up", true}, {"ifconfig wlan0 down", false},
    };
    // Each state is read twice, from the kernel and through the support library's wlan0_is_up(),
    // so that the helper other tests depend on is checked against the real flag. The peer has to
    // stay down throughout; raising one end of the pair must not raise the other.
    for (const auto &step : steps) {
        EXPECT_EQ(system(step.command), 0) << step.command;
        EXPECT_EQ(kernel_says_up("wlan0"), step.up) << "after " << step.command;
        EXPECT_EQ(board::wlan0_is_up(), step.up) << "after " << step.command;
        EXPECT_FALSE(kernel_says_up("wlan0peer")) << "after " << step.command;
    }
    // A control for the zero statuses above: the exit status does report failure when the
    // interface does not exist.
    EXPECT_NE(system("ifconfig nosuch0 up 2>/dev/null"), 0);
    // The real ifconfig leaves no trace in the tool log.
    EXPECT_TRUE(board::tool_runs().empty());
}

// --- files -----------------------------------------------------------------

TEST_F(Board, FreshBoardStartsWithEmptyTmpAndRunAndOnlyTheUsualDev) {
    // Looks at a nested board because this one may already hold files that tests made. Each
    // listing is joined with blanks by tr, which is why the expected strings below end in a blank
    // unless they are empty.
    Result r = run_nested({}, R"sh(
        echo "tmp=$(ls -A /tmp | tr '\n' ' ')"
        echo "run=$(ls -A /run | tr '\n' ' ')"
        echo "board=$(ls -A /run/board | tr '\n' ' ')"
        echo "records=$(cat /run/board/syslog /run/board/tools.log /run/board/daemon.log | wc -c)"
        echo "varrun=$(readlink -f /var/run)"
        echo "dev=$(ls -A /dev | tr '\n' ' ')"
        echo "pts=$(ls -A /dev/pts | tr '\n' ' ')"
        echo "log=$(stat -c %F /dev/log)"
    )sh");
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = values_of(r.out);
    EXPECT_EQ(v["tmp"], carried_entries("/tmp"));
    EXPECT_EQ(v["run"], "board " + carried_entries("/run"));
    EXPECT_EQ(v["board"], "daemon.log host-sbin syslog tools.log ");
    // The three record files were just shown to exist by the listing of /run/board, so a total of
    // 0 bytes means that each of them starts empty.
    EXPECT_EQ(v["records"], "0");
    EXPECT_EQ(v["varrun"], "/run");
    EXPECT_EQ(v["dev"],
              "fd full log null ptmx pts random shm stderr stdin stdout tty urandom zero ");
    EXPECT_EQ(v["pts"], "ptmx ");
    EXPECT_EQ(v["log"], "socket");
}

TEST_F(Board, DevicesWork) {
    char buffer[16];
    // Filled with a nonzero byte first, so that the zeros checked later can only have come from
    // reading /dev/zero.
    memset(buffer, 0x5a, sizeof buffer);
    int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    EXPECT_EQ(read(zero, buffer, sizeof buffer), static_cast<ssize_t>(sizeof buffer));
    close(zero);
    EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](char c) { return c == 0; }));

    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_EQ(write(null, "x", 1), 1);
    // Reading /dev/null gives end of file at once, whatever was written to it.
    EXPECT_EQ(read(null, buffer, sizeof buffer), 0);
    close(null);

    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    // /dev/full fails every write with ENOSPC. errno has to be checked before the next call that
    // could change it, so close comes after.
    EXPECT_EQ(write(full, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(full);

    int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(random, 0);
    EXPECT_EQ(read(random, buffer, sizeof buffer), static_cast<ssize_t>(sizeof buffer));
    close(random);

    // The board's own devpts: its first terminal is number 0.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0) << strerror(errno);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    EXPECT_STREQ(ptsname(master), "/dev/pts/0");
    close(master);
}

TEST_F(Board, TmpRunAndNetworkArePrivateToEachBoardRunningAtTheSameTime) {
    // The same name is created here in /tmp and /run, and both nested boards are asked for it:
    // neither may see its host's files.
    const std::string mine = unique_name("outer");
    ASSERT_EQ(system(("touch /tmp/" + mine + " /run/" + mine).c_str()), 0);

    // Board A makes its own files, raises its wlan0 and keeps a process, then
    // waits while board B looks around.
    const std::string a_process = unique_name("a-process");
    const Env names{{"MINE", mine}, {"A_PROCESS", a_process}};
    // `exec -a` sets the first argument, which is what pids_named and count_named compare. The
    // background process has its streams on /dev/null so that it does not hold the board's output
    // open. Nothing is written to A, so its `read line` keeps it running until its input ends.
    Spawned a(nested({}, R"sh(
        touch /tmp/a-file /run/a-file /var/run/a-var
        ifconfig wlan0 up
        (exec -a "$A_PROCESS" sleep 600) </dev/null >/dev/null 2>&1 &
        echo "outer=$(ls "/tmp/$MINE" "/run/$MINE" 2>/dev/null | wc -l)"
        echo ready
        read line
        echo "still=$(ls /tmp/a-file /run/a-file /run/a-var | wc -l)"
        echo "up=$(cat /sys/class/net/wlan0/flags)"
    )sh"),
              names);
    EXPECT_EQ(a.read_line(), "outer=0");
    ASSERT_EQ(a.read_line(), "ready");
    // This board sees A's processes (a child namespace), but not its files.
    for (const double until = board::now() + board::kPatience;
         pids_named(a_process).empty() && board::now() < until;)
        usleep(10000);
    // "ready" can arrive before the background subshell has executed sleep under its new name, so
    // the loop above polls until the name appears or patience runs out. Exactly one match also
    // shows that the name is not shared.
    EXPECT_EQ(pids_named(a_process).size(), 1u);
    EXPECT_FALSE(board::wait_for_path("/tmp/a-file", 0));
    EXPECT_FALSE(board::wait_for_path("/run/a-file", 0));
    EXPECT_FALSE(board::wait_for_path("/run/a-var", 0));
    EXPECT_FALSE(board::wlan0_is_up());

    // B gets the same names as A in its environment and so looks for exactly the files and the
    // process that exist elsewhere at this moment.
    Result b = run_nested({}, kCountNamed + R"sh(
        echo "files=$(ls /tmp/a-file /run/a-file /run/a-var "/tmp/$MINE" 2>/dev/null | wc -l)"
        echo "a_process=$(count_named "$A_PROCESS")"
        echo "up=$(cat /sys/class/net/wlan0/flags)"
    )sh",
                          names);
    ASSERT_EQ(b.status, 0) << b.err;
    auto bv = values_of(b.out);
    EXPECT_EQ(bv["files"], "0");
    EXPECT_EQ(bv["a_process"], "0");
    // 0x1002 is IFF_MULTICAST (0x1000) with IFF_BROADCAST (0x2). IFF_UP adds 0x1, which makes the
    // 0x1003 expected of A below.
    EXPECT_EQ(bv["up"], "0x1002") << "B's wlan0 is its own, still down";

    // A is finished only after B has been examined; ending it earlier would no longer test two
    // boards running at the same time.
    Result ar = a.finish();
    ASSERT_EQ(ar.status, 0) << ar.err;
    auto av = values_of(ar.out);
    // All three files are still there for A, including a-var, which was made under /var/run and is
    // listed under /run because the two are one directory.
    EXPECT_EQ(av["still"], "3");
    EXPECT_EQ(av["up"], "0x1003");
}

TEST_F(Board, BoardRunCreatesNothingOnItsHostsFileSystem) {
    // Everywhere board-run mounts something or could have made a mount point.
    static const char *const places[] = {
        "/",    "/usr",     "/usr/sbin",      "/usr/lib",     "/usr/lib/quillon",
        "/dev", "/dev/pts", "/tmp",           "/run",         "/run/board",
        "/var", "/sys",     "/sys/class/net", "/proc/sys/net"};
    // Records names, not contents, so it notices entries added or removed. A directory that does
    // not exist counts as empty, and creating it shows up in the listing of its parent.
    auto snapshot = [] {
        std::map<std::string, std::set<std::string>> names;
        for (const char *place : places)
            names[place] = names_in(place);
        return names;
    };
    const auto before = snapshot();
    const std::string lib = "/run/board/host-sbin/ifconfig"; // any file will do
    // The options make board-run put a library and a scripted ifconfig in place, and the script
    // then uses ifconfig and rfkill. The board stays up at `read line`, which is what makes the
    // second snapshot one of a running board.
    Spawned board(
        nested({"--lib", lib, "--scripted-ifconfig"},
               "ifconfig wlan0 up; rfkill list >/dev/null; echo ready; read line; exit 0"));
    ASSERT_EQ(board.read_line(), "ready");
    const auto during = snapshot();
    Result r = board.finish();
    ASSERT_EQ(r.status, 0) << r.err;
    const auto after = snapshot();
    // Comparing during as well as after matters: a mount point that is created and then tidied
    // away would pass the second check but not the first.
    for (const char *place : places) {
        EXPECT_EQ(during.at(place), before.at(place)) << place << " while the board ran";
        EXPECT_EQ(after.at(place), before.at(place)) << place << " after the board";
    }
}

// --- processes -------------------------------------------------------------

TEST_F(Board, ProcShowsOnlyTheBoardsProcesses) {
    // The program runs as a child of the board's init, not as init itself.
    EXPECT_NE(getpid(), 1);
    // The pid namespace has its own numbering, so the parent, the board's init, is process 1 as
    // seen from here.
    EXPECT_EQ(getppid(), 1);
    std::string init = read_file("/proc/1/cmdline");
    EXPECT_NE(init.find("board-run"), std::string::npos);
    EXPECT_NE(init.find("--board-init"), std::string::npos);

    // Every process listed descends from the board's init.
    for (const std::string &entry : names_in("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos || entry == "1")
            continue;
        int pid = std::stoi(entry);
        // Follows parent links up to init. Since processes may end and be replaced while the walk
        // reads them, the hop limit guarantees that it stops.
        for (int hops = 0; pid > 1 && hops < 64; ++hops) {
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            // The command name stands in parentheses and may itself contain blanks or ')', so the
            // fields are counted from the last ')'. In "12 (a) b) S 7 ..." that leaves " S 7 ...",
            // from which the state is skipped and 7 read as the parent.
            size_t paren = stat.rfind(')');
            if (paren == std::string::npos)
                break; // ended meanwhile
            // Stays 0 if the line cannot be parsed, and the kernel also reports 0 for a parent
            // outside this namespace. Either way the loop ends with pid 0 and the check below
            // fails.
            int ppid = 0;
            sscanf(stat.c_str() + paren + 1, " %*c %d", &ppid);
            pid = ppid;
        }
        EXPECT_EQ(pid, 1) << "process " << entry << " does not descend from the board's init";
    }

    // A process of this board is not seen from a board started beside it.
    const std::string name = unique_name("outer-process");
    // exec replaces bash, so the process being looked for is the spawned one itself and not a
    // child of it.
    Spawned outer({"/bin/bash", "-c", "exec -a " + name + " sleep 600"});
    for (const double until = board::now() + board::kPatience;
         pids_named(name).empty() && board::now() < until;)
        usleep(10000);
    ASSERT_EQ(pids_named(name).size(), 1u);
    // $PPID is the parent of the script's own bash, so 1 here shows that the nested board has a
    // separate numbering with an init of its own.
    Result r = run_nested({}, kCountNamed + R"sh(
        echo "ppid=$PPID"
        echo "init=$(tr '\0' ' ' </proc/1/cmdline)"
        echo "seen=$(count_named "$NAME")"
        echo "init_seen=$(count_named /bin/bash)"
    )sh",
                          {{"NAME", name}});
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = values_of(r.out);
    EXPECT_EQ(v["ppid"], "1");
    EXPECT_NE(v["init"].find("--board-init"), std::string::npos) << v["init"];
    EXPECT_EQ(v["seen"], "0");
    // Without this control a count_named that always answered 0 would make the check on the outer
    // process pass.
    EXPECT_NE(v["init_seen"], "0") << "the count sees the nested board's own processes";
}

TEST_F(Board, EverythingStartedOnABoardEndsWithIt) {
    const std::string plain = unique_name("background");
    const std::string detached = unique_name("detached");
    // Starts two processes that outlive the script. The second has its own session, so signals to
    // the script's process group miss it, and it ignores TERM, HUP and INT; ignored signals stay
    // ignored across exec, so sleep inherits that. Polite signals therefore cannot clear it away.
    Spawned board(nested({}, R"sh(
        # Not on the board's output, so that a board that leaves them fails
        # the test rather than hanging it.
        (exec -a "$PLAIN" sleep 600) </dev/null >/dev/null 2>&1 &
        setsid bash -c 'trap "" TERM HUP INT; exec -a "$DETACHED" sleep 600' \
            </dev/null >/dev/null 2>&1 &
        echo ready
        read line
        exit 7
    )sh"),
                  {{"PLAIN", plain}, {"DETACHED", detached}});
    ASSERT_EQ(board.read_line(), "ready");
    for (const double until = board::now() + board::kPatience;
         (pids_named(plain).empty() || pids_named(detached).empty()) && board::now() < until;)
        usleep(10000);
    // Both must be visible from here first; otherwise finding neither of them after the board has
    // ended would prove nothing.
    ASSERT_EQ(pids_named(plain).size(), 1u);
    ASSERT_EQ(pids_named(detached).size(), 1u);

    Result r = board.finish();
    // The script's own exit status comes through, even though processes it started were still
    // running when it exited.
    EXPECT_EQ(r.status, 7);
    // Gone by the time board-run has returned, not just eventually.
    EXPECT_TRUE(pids_named(plain).empty());
    EXPECT_TRUE(pids_named(detached).empty());
}

TEST_F(Board, PassesStandardStreamsExitStatusAndEnvironment) {
    // The third kind of ending is by signal: bash kills itself, so there is no exit status to pass
    // on, and board-run is expected to report 128 + 15 = 143, as a shell would. 127 is bash's own
    // status for a command it cannot find.
    static const struct {
        const char *script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"no-such-command-here", 127},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_nested({}, c.script).status, c.status) << c.script;

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Each value printed is one a nested program takes from its surroundings. `test -d` goes
    // beyond comparing the string: the scenario directory must also be reachable inside, even if
    // it lies under a directory that the board otherwise starts empty.
    Spawned board(nested({}, R"sh(
        read -r line
        echo "echo=$line"
        echo "to-stderr" >&2
        echo "path=$PATH"
        echo "dir=$BOARD_DIR"
        echo "scenarios=$BOARD_SCENARIOS"
        echo "scenarios_dir=$(test -d "$BOARD_SCENARIOS" && echo yes)"
        echo "cwd=$(pwd)"
        exit 5
    )sh"));
    board.write_input("from the test\n");
    Result r = board.finish();
    EXPECT_EQ(r.status, 5);
    // An exact match, so board-run itself may not add anything to the program's standard error.
    EXPECT_EQ(r.err, "to-stderr\n");
    auto v = values_of(r.out);
    EXPECT_EQ(v["echo"], "from the test");
    EXPECT_EQ(v["path"], getenv("PATH"));
    EXPECT_EQ(v["dir"], "/run/board");
    EXPECT_EQ(v["scenarios"], getenv("BOARD_SCENARIOS"));
    EXPECT_EQ(v["scenarios_dir"], "yes");
    EXPECT_EQ(v["cwd"], cwd);
}

// A board whose radio is missing: no wlan0 at all, the rest as on any board.
TEST_F(Board, WithWlan0NoneTheBoardHasNoWlan0) {
    // The output is compared whole: "lo" alone from the interface listing means that the peer is
    // gone along with wlan0, and "log" that the system log socket is still there.
    Spawned run({board_run(), "--wlan0", "none", "--", "/bin/sh", "-c",
                 "ls /sys/class/net; test -S /dev/log && echo log"});
    Result r = run.finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "lo\nlog\n");
}

TEST_F(Board, RefusesBadArguments) {
    // Status 2 goes with a command line that board-run cannot accept, such as a missing program,
    // an unknown option or an option without its value. Status 125 goes with a well-formed one
    // that names a path that does not exist.
    static const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{}, 2, "usage: board-run"},
        {{"--"}, 2, "usage: board-run"},
        {{"--bogus", "--", "/bin/true"}, 2, "usage: board-run"},
        {{"--lib"}, 2, "usage: board-run"},
        {{"--lib", "/no/such/lib.so", "--", "/bin/true"}, 125, "no such library: /no/such/lib.so"},
        {{"--host-sbin"}, 2, "usage: board-run"},
        {{"--wlan0"}, 2, "usage: board-run"},
        {{"--wlan0", "wifi", "--", "/bin/true"}, 2, "usage: board-run"},
        {{"--host-sbin", "/no/such/dir", "--", "/bin/true"},
         125,
         "no such directory: /no/such/dir"},
    };
    for (const auto &c : cases) {
        // Built by hand because nested() always appends "--" and a program, which several of these
        // cases must leave out.
        std::vector<std::string> argv{board_run()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Spawned run(argv);
        Result r = run.finish();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// --- stand-ins and the library ----------------------------------------------

TEST_F(Board, StandInsSitAtTheirPathsAndTheHostsSbinIsOtherwiseIntact) {
    // This board's host is the machine itself, with or without the real tools.
    const std::set<std::string> host = names_in("/run/board/host-sbin");
    ASSERT_FALSE(host.empty());
    std::set<std::string> expected = host;
    expected.insert({"wpa_supplicant", "rfkill"});
    EXPECT_EQ(names_in("/usr/sbin"), expected);
    for (const std::string &name : host) {
        if (name == "wpa_supplicant" || name == "rfkill")
            continue;
        struct stat real {
        }, seen{};
        // lstat, not stat, so that a symbolic link in the host's directory is compared as a link
        // and need not have a target on the board.
        ASSERT_EQ(lstat(("/run/board/host-sbin/" + name).c_str(), &real), 0);
        ASSERT_EQ(lstat(("/usr/sbin/" + name).c_str(), &seen), 0) << name;
        EXPECT_EQ(seen.st_mode, real.st_mode) << name;
        EXPECT_EQ(seen.st_size, real.st_size) << name;
        EXPECT_EQ(seen.st_mtim.tv_sec, real.st_mtim.tv_sec) << name;
    }
    for (const char *tool : {"wpa_supplicant", "rfkill"}) {
        EXPECT_EQ(access(("/usr/sbin/" + std::string(tool)).c_str(), X_OK), 0) << tool;
        // If the host has the tool as well, the name alone does not tell whose file is seen, so
        // the contents must differ.
        if (host.count(tool) != 0) {
            EXPECT_NE(read_file("/usr/sbin/" + std::string(tool)),
                      read_file("/run/board/host-sbin/" + std::string(tool)))
                << "the host's own " << tool << " shows through";
        }
    }
    EXPECT_EQ(getenv("BOARD_DAEMON"), std::string("standin"));
    // Read-only: a test cannot change the host's tools by accident.
    EXPECT_EQ(open("/usr/sbin/board-test-file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644), -1);
    EXPECT_EQ(errno, EROFS);

    // The shell finds the stand-in the way system(3) does.
    Result r = run_nested({}, "realpath \"$(command -v rfkill)\"; realpath \"$(command -v "
                              "ifconfig)\"");
    // realpath evens out the lookup: PATH may reach the tool through /sbin where that is a link to
    // /usr/sbin.
    EXPECT_EQ(r.out, "/usr/sbin/rfkill\n/usr/sbin/ifconfig\n");
}

// Host trees of both kinds, whatever this machine has: the board shows the
// stand-ins (or, with --real-daemon, runs the host's daemon with the wired
// driver), never the host's own rfkill, and the rest of the tree unchanged.
struct HostTreeCase {
    const char *name;
    // Decides whether SetUp puts a wpa_supplicant and an rfkill into the made-up host directory.
    bool host_has_tools;
    // Given to board-run after the --host-sbin option that every case gets.
    std::vector<std::string> board_args;
    const char *daemon;   // BOARD_DAEMON on the board
    // Matched exactly, so "" asserts that none of the host's own tools ran.
    const char *host_ran; // what the host's own tools recorded of their runs
};

// GoogleTest finds this overload through the argument's type and shows the case name in its
// messages instead of the object's raw bytes.
void PrintTo(const HostTreeCase &c, std::ostream *os) {
    *os << c.name;
}

const HostTreeCase kHostTreeCases[] = {
    {"WithoutDaemonAndRfkill", false, {}, "standin", ""},
    {"WithDaemonAndRfkill", true, {}, "standin", ""},
    {"WithThemAndTheRealDaemon",
     true,
     {"--real-daemon"},
     "real",
     "wpa_supplicant -Dwired -s -dd -iwlan0 -C /var/run/wpa_supplicant/\n"},
    {"WithoutThemAndTheRealDaemon", false, {"--real-daemon"}, "none", ""},
};

// Builds a small host directory for each case, so the results do not depend on which tools this
// machine has installed.
class HostTree : public Board, public ::testing::WithParamInterface<HostTreeCase> {
  protected:
    void SetUp() override {
        Board::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/host-sbin-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        tree_ = dir;
        // Tools of the host's own that say when they run.
        const std::string recorder =
            "#!/bin/sh\necho \"$(basename \"$0\") $*\" >>\"$BOARD_DIR/host-ran\"\n";
        std::vector<std::string> tools = {"host-tool"};
        if (GetParam().host_has_tools)
            tools.insert(tools.end(), {"wpa_supplicant", "rfkill"});
        for (const std::string &tool : tools) {
            // The last line names the tool, which makes the otherwise equal scripts differ, so a
            // comparison would notice one shown in place of another. The temporary stream is
            // closed at the end of the statement, before anything can run the file.
            std::ofstream(tree_ + "/" + tool) << recorder << "# " << tool << "\n";
            ASSERT_EQ(chmod((tree_ + "/" + tool).c_str(), 0755), 0);
        }
        std::ofstream(tree_ + "/data") << "not a program\n";
        // A relative link: the board must show the link itself, with the target "host-tool"
        // unchanged.
        ASSERT_EQ(symlink("host-tool", (tree_ + "/link").c_str()), 0);
    }
    std::string tree_;
};

TEST_P(HostTree, BoardShowsTheStandInsOverIt) {
    const HostTreeCase &c = GetParam();
    std::vector<std::string> args = {"--host-sbin", tree_};
    args.insert(args.end(), c.board_args.begin(), c.board_args.end());
    // The daemon runs in the background and the loop waits up to 500 times 0.01 s, about 5 s, for
    // a sign of life: the control socket, or a line from the host's recording script, which makes
    // no socket. What follows "--" is the raw record of the host's tools.
    Result r = run_nested(args, R"sh(
        echo "daemon=$BOARD_DAEMON"
        echo "names=$(ls -A /usr/sbin | tr '\n' ' ')"
        for name in host-tool data; do
            cmp -s "/usr/sbin/$name" "$HOST/$name" && echo "same_$name=yes"
        done
        echo "link=$(readlink /usr/sbin/link)"
        if [ -e /usr/sbin/wpa_supplicant ]; then
            /usr/sbin/wpa_supplicant -s -dd -Dnl80211 -iwlan0 -C /var/run/wpa_supplicant/ &
            for i in $(seq 500); do
                [ -S /var/run/wpa_supplicant/wlan0 ] || [ -s /run/board/host-ran ] && break
                sleep 0.01
            done
            kill $! 2>/dev/null; wait
        fi
        rfkill list >/dev/null
        echo "standin_started=$(grep -c '"event":"start"' /run/board/daemon.log)"
        echo "tools=$(cut -d' ' -f2- /run/board/tools.log)"
        echo "--"
        cat /run/board/host-ran 2>/dev/null || true
    )sh",
                          {{"HOST", tree_}});
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = values_of(r.out);
    EXPECT_EQ(v["daemon"], c.daemon);
    std::string names = "data host-tool link rfkill ";
    if (std::string(c.daemon) != "none")
        names += "wpa_supplicant ";
    EXPECT_EQ(v["names"], names);
    EXPECT_EQ(v["same_host-tool"], "yes");
    EXPECT_EQ(v["same_data"], "yes");
    EXPECT_EQ(v["link"], "host-tool");
    EXPECT_EQ(v["standin_started"], std::string(c.daemon) == "standin" ? "1" : "0");
    EXPECT_EQ(v["tools"], "rfkill list") << "the rfkill stand-in";
    // Skips the three characters of "--\n" and compares the rest whole.
    EXPECT_EQ(r.out.substr(r.out.find("--\n") + 3), c.host_ran) << "the host's own tools";
}

// The case names become part of the test names, so they must be unique and use only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, HostTree, ::testing::ValuesIn(kHostTreeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Board, RfkillStandInAnswersAndLogsEachRun) {
    static const struct {
        const char *args;
        int status;
        const char *out;
        bool usage;
        // Null leaves the variable unset, so rows that omit this field test the default behaviour.
        const char *exit_status = nullptr; // BOARD_RFKILL_EXIT
    } cases[] = {
        {"unblock wifi", 0, "", false},
        {"block wifi", 0, "", false},
        {"list", 0, "0: phy0: Wireless LAN\n\tSoft blocked: no\n\tHard blocked: no\n", false},
        {"", 1, "", true},
        {"unblock bluetooth", 1, "", true},
        {"list wifi now", 1, "", true},
        {"unblock wifi", 3, "", false, "3"},
        {"block wifi", 2, "", false, "2"},
        {"list", 0, "0: phy0: Wireless LAN\n\tSoft blocked: no\n\tHard blocked: no\n", false, "3"},
    };
    const double start = board::now();
    for (const auto &c : cases) {
        Env env;
        if (c.exit_status != nullptr) {
            env.push_back({"BOARD_RFKILL_EXIT", c.exit_status});
        }
        Spawned run({"/bin/sh", "-c", std::string("rfkill ") + c.args}, env);
        Result r = run.finish();
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err.find("Usage: rfkill") != std::string::npos, c.usage) << r.err;
    }
    const double end = board::now();

    std::vector<board::ToolRun> runs = board::tool_runs();
    // One record for each run, including those that fail or print the usage. The exact count needs
    // a log that is empty when this test starts.
    ASSERT_EQ(runs.size(), std::size(cases));
    double last = start;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].tool, "rfkill");
        EXPECT_EQ(runs[i].args, cases[i].args);
        // The times must not go backwards from one record to the next, and all must lie between
        // the clock readings taken before and after the runs, so the tool and board::now() have to
        // use the same clock.
        EXPECT_GE(runs[i].time, last) << cases[i].args;
        EXPECT_LE(runs[i].time, end) << cases[i].args;
        last = runs[i].time;
    }
}

TEST_F(Board, StartDaemonRunsTheStandInItself) {
    const double start = board::now();
    int pid = board::start_daemon();
    ASSERT_GT(pid, 0);
    struct stat socket_stat {};
    // Checked at once with no polling: start_daemon() may not return before the control socket
    // exists.
    ASSERT_EQ(stat("/var/run/wpa_supplicant/wlan0", &socket_stat), 0);
    EXPECT_TRUE(S_ISSOCK(socket_stat.st_mode));
    // readlink does not terminate its result. The zeroed array and the byte held back from the
    // size do that here.
    char exe[256] = {};
    EXPECT_GT(readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1), 0);
    EXPECT_STREQ(exe, "/usr/sbin/wpa_supplicant");

    // The process started is the board's stand-in, not something it started:
    // it keeps the board's daemon log under its own pid.
    std::vector<board::DaemonEvent> events = board::daemon_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().event, "start");
    // A record without a pid reads as -1, which cannot equal the positive pid asserted above.
    EXPECT_EQ(events.front().record.value("pid", -1), pid);
    EXPECT_GE(events.front().time, start);
}

TEST_F(Board, LibraryGivenIsAtTheFixedLoadPath) {
    // This board got the build's libmerrow: it loads and has the entries.
    void *library = dlopen("/usr/lib/quillon/libmerrow.so", RTLD_LAZY);
    ASSERT_NE(library, nullptr) << dlerror();
    EXPECT_NE(dlsym(library, "wifi_open"), nullptr);
    EXPECT_NE(dlsym(library, "wpa_ctrl_open2"), nullptr);

    // A nested board gets exactly the file it is given, and the rest of
    // /usr/lib as its host has it.
    char path[] = "/tmp/fake-lib-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The unique name in the text means that a match can only come from this very file and not
    // from a library that was already there.
    const std::string content = "not really a library " + unique_name("lib") + "\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    Result r = run_nested({"--lib", path},
                          "cat /usr/lib/quillon/libmerrow.so; ls -A /usr/lib | tr '\\n' ' '");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string listing;
    for (const std::string &name : names_in("/usr/lib"))
        listing += name + " ";
    // The script prints the file and then the listing with nothing between them. The content ends
    // in a newline, and the listing is joined with blanks just as tr does it.
    EXPECT_EQ(r.out, content + listing);
    unlink(path);
}

// --- the scripted ifconfig ---------------------------------------------------

struct IfconfigStep {
    const char *command; // "up" or "down"
    int status;
    // What the interface's flags must show after the command, independent of its exit status: a
    // scripted command may report success and change nothing.
    bool up_after;
};

struct IfconfigCase {
    const char *name;
    Env env;
    std::vector<IfconfigStep> steps;
};

void PrintTo(const IfconfigCase &c, std::ostream *os) {
    *os << c.name;
}

// Needs no state of its own; it joins the board checks with the case parameter so that the suite
// can be instantiated from a list of scripts.
class ScriptedIfconfig : public Board, public ::testing::WithParamInterface<IfconfigCase> {};

TEST_P(ScriptedIfconfig, FollowsItsScriptAndLogsEachRun) {
    const IfconfigCase &c = GetParam();
    std::string script = R"sh(
        echo "ifconfig=$(command -v ifconfig)"
        echo "is_real=$(cmp -s /usr/sbin/ifconfig /run/board/host-sbin/ifconfig && echo yes)"
    )sh";
    // Each step prints one line such as "step=1 0x1002". The expansions in the echo go from left
    // to right, so $? is still the status of ifconfig when it is read, before cat replaces it.
    for (const IfconfigStep &step : c.steps)
        script += std::string("ifconfig wlan0 ") + step.command +
                  " 2>/dev/null; echo \"step=$? $(cat /sys/class/net/wlan0/flags)\"\n";
    script += "echo --; cat /run/board/tools.log\n";

    const double start = board::now();
    Result r = run_nested({"--scripted-ifconfig"}, script, c.env);
    const double end = board::now();
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> lines = lines_of(r.out);
    auto separator = std::find(lines.begin(), lines.end(), "--");
    // Fatal, because the log is taken from the line after the separator and there is none if it
    // was not found.
    ASSERT_NE(separator, lines.end()) << r.out;
    auto values = values_of(r.out);
    EXPECT_TRUE(values["ifconfig"] == "/usr/sbin/ifconfig" ||
                values["ifconfig"] == "/sbin/ifconfig")
        << values["ifconfig"];
    // Empty means that cmp found a difference: /usr/sbin/ifconfig is the scripted one and not the
    // host's binary.
    EXPECT_EQ(values["is_real"], "");

    // Collected from the lines and not from the map, which would keep just the last of the
    // repeated "step" keys.
    std::vector<std::string> seen;
    for (const std::string &line : lines)
        if (line.rfind("step=", 0) == 0)
            seen.push_back(line.substr(5));
    ASSERT_EQ(seen.size(), c.steps.size()) << r.out;
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const IfconfigStep &step = c.steps[i];
        // A step that exits with 1 and leaves the interface down is expected as "1 0x1002"; a
        // successful raise as "0 0x1003".
        std::string expected =
            std::to_string(step.status) + (step.up_after ? " 0x1003" : " 0x1002");
        EXPECT_EQ(seen[i], expected) << "step " << i << ": ifconfig wlan0 " << step.command;
    }

    std::string log;
    for (auto line = separator + 1; line != lines.end(); ++line)
        log += *line + "\n";
    std::vector<board::ToolRun> runs = board::parse_tool_runs(log);
    // Every run is logged, including those that the script makes fail, so the log must hold
    // exactly one record for each step.
    ASSERT_EQ(runs.size(), c.steps.size()) << log;
    double last = start;
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].tool, "ifconfig");
        EXPECT_EQ(runs[i].args, std::string("wlan0 ") + c.steps[i].command);
        EXPECT_GE(runs[i].time, last);
        EXPECT_LE(runs[i].time, end);
        last = runs[i].time;
    }
}

// With BOARD_IFCONFIG_FAIL_UP at 3, the raises exit with 1, 2 and 3 and leave the interface down,
// and the fourth works. Each raise is a new process, so the count has to outlive it, and lowering
// does not use it up. BOARD_IFCONFIG_DOWN_EXIT replaces lowering altogether: even 0 reports
// success with the interface still up.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedIfconfig,
    ::testing::ValuesIn(std::vector<IfconfigCase>{
        {"WithoutScriptRunsTheRealOne", {}, {{"up", 0, true}, {"down", 0, false}, {"up", 0, true}}},
        {"FailsExactlyTheFirstNRaises",
         {{"BOARD_IFCONFIG_FAIL_UP", "3"}},
         {{"up", 1, false}, {"up", 2, false}, {"up", 3, false}, {"up", 0, true}, {"up", 0, true}}},
        {"CountsOnlyRaises",
         {{"BOARD_IFCONFIG_FAIL_UP", "1"}},
         {{"down", 0, false}, {"up", 1, false}, {"down", 0, false}, {"up", 0, true}}},
        {"NoFailuresWhenZero", {{"BOARD_IFCONFIG_FAIL_UP", "0"}}, {{"up", 0, true}}},
        {"DownExitsWithoutLowering",
         {{"BOARD_IFCONFIG_DOWN_EXIT", "3"}},
         {{"up", 0, true}, {"down", 3, true}, {"down", 3, true}}},
        {"DownSucceedsWithoutLowering",
         {{"BOARD_IFCONFIG_DOWN_EXIT", "0"}},
         {{"up", 0, true}, {"down", 0, true}}},
        {"BothScripts",
         {{"BOARD_IFCONFIG_FAIL_UP", "1"}, {"BOARD_IFCONFIG_DOWN_EXIT", "1"}},
         {{"up", 1, false}, {"up", 0, true}, {"down", 1, true}}},
    }),
    [](const ::testing::TestParamInfo<IfconfigCase> &info) { return info.param.name; });

TEST_F(Board, ScriptedIfconfigPassesOtherCommandsToTheRealOne) {
    // Both scripts are set to 5, so a command wrongly taken for one on wlan0 would fail and show
    // it. The unknown interface is tried through both programs, and the status and the error text
    // have to be the same.
    Result r = run_nested({"--scripted-ifconfig"}, R"sh(
        ifconfig wlan0peer up; echo "peer=$? $(cat /sys/class/net/wlan0peer/flags)"
        ifconfig nosuch0 up 2>/tmp/stand-in; echo "stand_in=$?"
        /run/board/host-sbin/ifconfig nosuch0 up 2>/tmp/real; echo "real=$?"
        echo "same_error=$(cmp -s /tmp/stand-in /tmp/real && echo yes)"
    )sh",
                          {{"BOARD_IFCONFIG_FAIL_UP", "5"}, {"BOARD_IFCONFIG_DOWN_EXIT", "5"}});
    ASSERT_EQ(r.status, 0) << r.err;
    auto v = values_of(r.out);
    EXPECT_EQ(v["peer"], "0 0x1003");
    // Makes the comparison that follows meaningful: the real program does fail here.
    EXPECT_NE(v["real"], "0");
    EXPECT_EQ(v["stand_in"], v["real"]);
    EXPECT_EQ(v["same_error"], "yes");
}

// --- the system log ----------------------------------------------------------

TEST_F(Board, SyslogRecordsReachTheListenerInOrder) {
    // Chosen for what could be altered on the way: a final or inner newline, which rules out
    // splitting records by line, format characters that must not be expanded a second time, a long
    // text and an empty one.
    const std::vector<std::string> texts = {
        "plain text",
        "MORVE:a library message\n",
        "with %s and %n inside",
        "tab\there, and a second\nline",
        std::string(3000, 'x'),
        "",
    };
    // Counted first because the log may already hold records; only those after this position are
    // compared.
    const size_t before = board::syslog_messages().size();
    for (const std::string &text : texts)
        syslog(LOG_DEBUG, "%s", text.c_str());
    // A record sent by another process lands between, in sending order.
    pid_t child = fork();
    // _exit leaves without flushing the stdio buffers copied from the parent or running its exit
    // handlers, which could otherwise print test output twice.
    if (child == 0) {
        syslog(LOG_DEBUG, "%s", "from a child");
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // Waiting for the child fixes the order: its record has been sent before the parent sends the
    // next one.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    syslog(LOG_DEBUG, "%s", "after the child");

    std::vector<std::string> messages = board::syslog_messages();
    ASSERT_EQ(messages.size(), before + texts.size() + 2);
    std::vector<std::string> expected = texts;
    expected.insert(expected.end(), {"from a child", "after the child"});
    EXPECT_EQ(
        std::vector<std::string>(messages.begin() + static_cast<ptrdiff_t>(before), messages.end()),
        expected);

    // On file, each record is glibc's whole datagram and one NUL.
    std::string file = read_file("/run/board/syslog");
    // Without a call to openlog, glibc uses the program's short name as the identity. The leading
    // blank is the one after the time, so `at` marks the end of the time stamp.
    const std::string head = std::string(" ") + program_invocation_short_name + ": plain text";
    size_t at = file.find(head);
    ASSERT_NE(at, std::string::npos);
    // The NUL before the match ends the previous record, and this one starts right after it. With
    // no NUL before it, the record is the first in the file.
    size_t record = file.rfind('\0', at);
    record = record == std::string::npos ? 0 : record + 1;
    // The priority is LOG_USER (8), the default facility, plus LOG_DEBUG (7).
    EXPECT_EQ(file.substr(record, 4), "<15>");
    EXPECT_EQ(at - record, 4u + 15u) << "\"<15>Mmm dd hh:mm:ss\" before the identity";
    // The text runs straight into the NUL: no newline is added in between.
    EXPECT_EQ(file[at + head.size()], '\0');
}

TEST_F(Board, SyslogMessagesWaitsForEveryRecordSentBefore) {
    const size_t before = board::syslog_messages().size();
    // Many records in a row and then an immediate read, without a pause, so some may still be on
    // their way when syslog_messages() is called. All 500 must be there, in order.
    for (int i = 0; i < 500; ++i)
        syslog(LOG_DEBUG, "burst %d", i);
    std::vector<std::string> messages = board::syslog_messages();
    ASSERT_EQ(messages.size(), before + 500);
    for (int i = 0; i < 500; ++i)
        EXPECT_EQ(messages[before + static_cast<size_t>(i)], "burst " + std::to_string(i));
}

TEST_F(Board, LibrarySyslogKeepsOnlyMorveRecordsWithoutThePrefix) {
    const size_t before = board::library_syslog().size();
    for (const char *text : {"MORVE:first\n", "not the library", "MORVE: blank kept",
                             "MORVE:", "morve:lower case", "xMORVE:inside"})
        syslog(LOG_DEBUG, "%s", text);
    std::vector<std::string> library = board::library_syslog();
    // Three of the six pass. The prefix must stand at the very start in capitals, and exactly
    // "MORVE:" is removed, so the blank after it and the final newline remain, and a bare prefix
    // leaves "".
    ASSERT_EQ(library.size(), before + 3);
    EXPECT_EQ(
        std::vector<std::string>(library.begin() + static_cast<ptrdiff_t>(before), library.end()),
        (std::vector<std::string>{"first\n", " blank kept", ""}));
}

// expect_reports is what every library test relies on: it must fail on each
// kind of mismatch, and only then.
TEST_F(Board, ExpectReportsFailsOnEachMismatch) {
    // The two long cases fix the limit on a log record. "MORVE:" is 6 characters, so 1017 more
    // make 1023: the log then matches a message of 1100 and only the empty standard output fails.
    // A record with all 1100 characters fails on the log as well.
    static const struct {
        const char *name;
        std::vector<std::string> earlier; // records before the mark
        std::vector<std::string> records; // records after it
        const char *stdout_text;
        // Standard output is expected to be these joined together, so "a\n" and "b" match "a\nb".
        // The log must hold each as a record of its own, with the prefix in front.
        std::vector<std::string> messages;
        bool use_mark;
        // In the order in which the failures are reported, standard output before the system log.
        // Empty means that expect_reports must not fail at all.
        std::vector<const char *> failures; // a text each failure shows
    } cases[] = {
        {"both channels match", {}, {"MORVE:a\n", "MORVE:b"}, "a\nb", {"a\n", "b"}, true, {}},
        {"other records are ignored",
         {},
         {"MORVE:a\n", "daemon chatter", "MORVE:b"},
         "a\nb",
         {"a\n", "b"},
         true,
         {}},
        {"stdout differs",
         {},
         {"MORVE:a\n", "MORVE:b"},
         "a\nc",
         {"a\n", "b"},
         true,
         {"standard output"}},
        {"record missing", {}, {"MORVE:a\n"}, "a\nb", {"a\n", "b"}, true, {"\"b\""}},
        {"record extra", {}, {"MORVE:a\n", "MORVE:b"}, "a\n", {"a\n"}, true, {"\"b\""}},
        {"records out of order",
         {},
         {"MORVE:b", "MORVE:a\n"},
         "a\nb",
         {"a\n", "b"},
         true,
         {"system-log"}},
        {"record text differs", {}, {"MORVE:a"}, "a\n", {"a\n"}, true, {"\"a\\n\""}},
        {"both differ", {}, {"MORVE:x"}, "y", {"a\n"}, true, {"standard output", "system-log"}},
        {"mark skips earlier records", {"MORVE:old"}, {"MORVE:a\n"}, "a\n", {"a\n"}, true, {}},
        {"a long record holds 1023 characters",
         {},
         {"MORVE:" + std::string(1017, 'l')},
         "",
         {std::string(1100, 'l')},
         true,
         {"standard output"}},
        {"a long record not cut",
         {},
         {"MORVE:" + std::string(1100, 'l')},
         "",
         {std::string(1100, 'l')},
         true,
         {"standard output", "system-log"}},
        {"without the mark earlier records count",
         {"MORVE:old"},
         {"MORVE:a\n"},
         "a\n",
         {"a\n"},
         false,
         {"\"old\""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Marks count from records left by earlier cases.
        const size_t base = board::library_syslog().size();
        for (const std::string &text : c.earlier)
            syslog(LOG_DEBUG, "%s", text.c_str());
        for (const std::string &text : c.records)
            syslog(LOG_DEBUG, "%s", text.c_str());
        // If 10 library records exist and one earlier record is added, the mark is 11 and skips
        // it. Without the mark it is 10, so "old" counts as an unexpected record.
        const size_t mark = c.use_mark ? base + c.earlier.size() : base;

        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
            // Failures reported in this block go into `results` and not to the running test.
            // Leaving the block restores the normal reporter, so the checks after it count again.
            board::expect_reports(c.stdout_text, c.messages, mark);
        }
        // Fatal, so that the indexes used below stay within the results.
        ASSERT_EQ(static_cast<size_t>(results.size()), c.failures.size());
        for (size_t i = 0; i < c.failures.size(); ++i)
            EXPECT_NE(std::string(results.GetTestPartResult(static_cast<int>(i)).message())
                          .find(c.failures[i]),
                      std::string::npos)
                << results.GetTestPartResult(static_cast<int>(i)).message();
    }
}

TEST_F(Board, CapturedStdoutTakesPrintfAndWritesUntilText) {
    // Deliberately not flushed: the text is still in stdio's buffer when the capture starts, and
    // it must not turn up in the captured text.
    printf("before, ");
    board::CapturedStdout captured;
    printf("buffered %d, ", 1);
    // write goes past stdio's buffer, so without this flush "unbuffered, " would come out ahead of
    // "buffered 1, ".
    fflush(stdout);
    ASSERT_EQ(write(STDOUT_FILENO, "unbuffered, ", 12), 12);
    puts("line"); // still in stdio's buffer when stdout is not a terminal
    EXPECT_EQ(captured.text(), "buffered 1, unbuffered, line\n");
    // The first text() ended the capture, so this goes to the ordinary output, and a second text()
    // must return the same result as before.
    printf("after\n");
    fflush(stdout);
    EXPECT_EQ(captured.text(), "buffered 1, unbuffered, line\n");
}

} // namespace
