// The station over ssh against real sshd boards: simulated boards that each
// serve ssh on their own address in a network namespace of the test's own
// (bench/ssh/ssh-boards.sh), the station run in that line's namespace with
// the system's ssh. A PASS, every cause a line is told, one connection per
// board for all its attempts, nothing left on a board after a time-out or an
// abort, and fields that cannot change what the board's shell does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/spawn.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Empty when it cannot be read: a process of /proc may go at any moment,
// and a read of its files then fails.
std::string read_file(const fs::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : text;
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every process of this machine whose command line holds `tag`: a board's
// processes are in its own PID namespace, but seen here all the same.
std::vector<pid_t> processes_with(const std::string &tag) {
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return found;
    while (const dirent *e = readdir(dir)) {
        const long pid = std::strtol(e->d_name, nullptr, 10);
        if (pid <= 0 || pid == getpid())
            continue;
        std::string cmdline = read_file(fs::path("/proc") / e->d_name / "cmdline");
        const std::string stat = read_file(fs::path("/proc") / e->d_name / "stat");
        if (stat.find(") Z") != std::string::npos)
            continue;
        if (cmdline.find(tag) != std::string::npos)
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    return found;
}

bool wait_until(const std::function<bool()> &done, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One line of boards for one test: up in SetUp, down in TearDown.
class SshLine : public testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0)
            GTEST_SKIP() << "needs root: network namespaces and sshd";
        if (access("/usr/sbin/sshd", X_OK) != 0)
            GTEST_SKIP() << "no /usr/sbin/sshd (Debian package openssh-server)";
        // Short, for the boards' and the station's sockets.
        std::string templ = "/tmp/ssh-line-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        if (dir_.empty())
            return;
        if (up_) {
            board::Spawned down({"bash", SSH_BOARDS, "down", dir_.string()});
            down.finish(60);
        }
        fs::remove_all(dir_);
    }

    // Boards as ssh-boards.sh takes them: "ID AIR WLAN0 [FLAG...]" per line.
    void boards(const std::string &lines) {
        board::Spawned up({"bash", SSH_BOARDS, "up", dir_.string()},
                          {{"BOARD_RUN", BOARD_RUN},
                           {"MERROW_LIBRARY", MERROW_LIBRARY},
                           {"MORVE_HOST", MORVE_HOST}});
        up.write_input(lines);
        up_ = true;
        const board::Result r = up.finish(120);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    std::string address(const std::string &id) const {
        std::string a = read_file(dir_ / "boards" / id / "address");
        return a.substr(0, a.find('\n'));
    }
    std::string sshd_log(const std::string &id) const {
        return read_file(dir_ / "boards" / id / "sshd.log");
    }

    // A station file: `head` holds what goes before the boards, `boards`
    // the [[board]] tables.
    fs::path station_file(const std::string &head, const std::string &boards) const {
        const fs::path path = dir_ / "station.toml";
        std::ofstream(path) << "station = \"st-ssh\"\ndatabase = \"sqlite:line.db\"\n"
                            << head
                            << "\n[ssh]\nkey = \"station_key\"\nknown_hosts = \"known_hosts\"\n"
                            << "connect_timeout_s = 5\nalive_interval_s = 1\nalive_count = 2\n"
                            << boards;
        return path;
    }

    // The station, run in the line's namespace.
    std::vector<std::string> station(const std::vector<std::string> &args) const {
        std::vector<std::string> argv{"bash",        SSH_BOARDS, "exec",
                                      dir_.string(), "--",       MERROW_STATION};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    std::vector<json> records(const std::string &out) const {
        std::vector<json> list;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            json j = json::parse(line, nullptr, false);
            EXPECT_TRUE(j.is_object()) << line;
            list.push_back(std::move(j));
        }
        return list;
    }

    fs::path dir_;
    bool up_ = false;
};

TEST_F(SshLine, ABoardPassesOverSshWithTheRecordItsHostGave) {
    boards("good dual_band veth\n");
    const auto file = station_file(
        "timeout_s = 60\ncommand = [\"morve-host\", \"--json\", \"--station\", \"{station}\", "
        "\"--board-id\", \"{board}\", \"--run-id\", \"{run_id}\", \"--attempt\", \"{attempt}\", "
        "\"AT+WIFITEST\"]\n",
        "[[board]]\nid = \"good\"\nhost = \"" + address("good") +
            "\"\nuser = \"root\"\nport = 22\n");
    board::Spawned st(station({"run", "--json", file.string()}));
    const board::Result r = st.finish(120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto recs = records(r.out);
    ASSERT_EQ(recs.size(), 1U) << r.out;
    EXPECT_EQ(recs[0]["outcome"], "PASS") << recs[0].dump();
    EXPECT_EQ(recs[0]["host"]["name"], "morve-host");
    EXPECT_EQ(recs[0]["board"]["id"], "good");
    EXPECT_EQ(recs[0]["station"], "st-ssh");
    // The station's own line naming the board's group is no board's output.
    EXPECT_EQ(r.out.find("merrow-remote-group"), std::string::npos);
}

TEST_F(SshLine, EveryAttemptOfABoardGoesThroughOneConnection) {
    boards("good dual_band veth\n");
    // Each attempt an ERROR of the board's own: tried again, three times.
    const auto file =
        station_file("retries = 3\ncommand = [\"sh\", \"-c\", \"exit 7\"]\n",
                     "[[board]]\nid = \"good\"\nhost = \"" + address("good") + "\"\n");
    const std::string before = sshd_log("good");
    board::Spawned st(station({"run", "--json", file.string()}));
    const board::Result r = st.finish(120);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const auto recs = records(r.out);
    ASSERT_EQ(recs.size(), 4U) << r.out;
    for (const auto &rec : recs) {
        EXPECT_EQ(rec["cause"], "command-failed") << rec.dump();
        EXPECT_NE(rec["log"].get<std::string>().find("status 7"), std::string::npos) << rec.dump();
    }
    const std::string log = sshd_log("good").substr(before.size());
    EXPECT_EQ(count_of(log, "Accepted publickey"), 1U) << log;
    // And the station ended it with the batch.
    EXPECT_TRUE(
        wait_until([&] { return count_of(sshd_log("good"), "Disconnected from") >= 1; }, 30))
        << sshd_log("good");
}

struct Fault {
    const char *name;
    const char *flags; // the board's, for ssh-boards.sh
    const char *where; // "" the board's own address, else host = "..." and port
    const char *cause;
    const char *reason; // in the board's line and the record's log
};

void PrintTo(const Fault &f, std::ostream *os) {
    *os << f.name;
}

const Fault faults[] = {
    {"port_where_nothing_listens", "", "port = 2222", "board-unreachable", "Connection refused"},
    {"no_route", "", "host = \"10.201.99.2\"", "board-unreachable", "Network is unreachable"},
    {"host_key_regenerated", "rekey", "", "host-key-changed",
     "REMOTE HOST IDENTIFICATION HAS CHANGED"},
    {"host_key_never_pinned", "unknown", "", "host-key-unknown", "host key is known"},
    {"key_not_authorized", "nokey", "", "auth-refused", "Permission denied (publickey)"},
    {"board_without_the_host", "nohost", "", "command-not-found", "morve-host: not found"},
};

class SshFault : public SshLine, public testing::WithParamInterface<Fault> {};

TEST_P(SshFault, IsNamedByItsCauseAndRetriedAsAnError) {
    const Fault &f = GetParam();
    boards(std::string("b1 dual_band veth ") + f.flags + "\n");
    std::string table = "[[board]]\nid = \"b1\"\n";
    const std::string where = f.where;
    if (where.rfind("host", 0) == 0)
        table += where + "\n";
    else
        table += "host = \"" + address("b1") + "\"\n" + where + "\n";
    const auto file =
        station_file("retries = 1\ntimeout_s = 60\ncommand = [\"morve-host\", \"--json\", "
                     "\"--run-id\", \"{run_id}\", \"AT+WIFITEST\"]\n",
                     table);
    board::Spawned st(station({"run", file.string()}));
    const board::Result r = st.finish(120);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    // The board's line says what to fix.
    EXPECT_EQ(count_of(r.out, std::string("ERROR ") + f.cause), 2U) << r.out;
    EXPECT_NE(r.out.find(f.reason), std::string::npos) << r.out;

    board::Spawned history(
        {MERROW_STATION, "history", "--json", "--db", (dir_ / "line.db").string(), "b1"});
    const board::Result h = history.finish();
    ASSERT_EQ(h.status, 0) << h.err;
    const auto recs = records(h.out);
    ASSERT_EQ(recs.size(), 2U) << h.out;
    for (const auto &rec : recs) {
        EXPECT_EQ(rec["outcome"], "ERROR");
        EXPECT_EQ(rec["cause"], f.cause) << rec.dump();
        EXPECT_NE(rec["log"].get<std::string>().find(f.reason), std::string::npos) << rec.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SshFault, testing::ValuesIn(faults),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SshLine, ABoardGoneSilentMidTestIsNoticedByTheKeepAlives) {
    boards("b1 dual_band veth\n");
    const std::string tag = "61.5" + std::to_string(getpid());
    const auto file = station_file("timeout_s = 120\ncommand = [\"sleep\", \"" + tag + "\"]\n",
                                   "[[board]]\nid = \"b1\"\nhost = \"" + address("b1") + "\"\n");
    board::Spawned st(station({"run", "--json", file.string()}));
    ASSERT_TRUE(wait_until([&] { return !processes_with(tag).empty(); }, 60));
    // Its link stays up (a link taken down is told at once, by the kernel);
    // only the keep-alives can tell a board that answers nothing.
    const auto lost = std::chrono::steady_clock::now();
    board::Spawned freeze({"bash", SSH_BOARDS, "freeze", dir_.string(), "b1"});
    ASSERT_EQ(freeze.finish(30).status, 0);
    const board::Result r = st.finish(100);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const auto recs = records(r.out);
    ASSERT_EQ(recs.size(), 1U) << r.out;
    // Not the time-out: the keep-alives (1 s, twice) told.
    EXPECT_EQ(recs[0]["cause"], "connection-lost") << recs[0].dump();
    EXPECT_NE(recs[0]["log"].get<std::string>().find("not responding"), std::string::npos)
        << recs[0].dump();
    EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::seconds(1));
    board::Spawned thaw({"bash", SSH_BOARDS, "thaw", dir_.string(), "b1"});
    EXPECT_EQ(thaw.finish(30).status, 0);
}

struct Stop {
    const char *name;
    bool by_signal; // SIGTERM to the station, else the board's time-out
    const char *outcome, *cause;
};

void PrintTo(const Stop &s, std::ostream *os) {
    *os << s.name;
}

const Stop stops[] = {
    {"time_out", false, "ERROR", "time-out"},
    {"sigterm", true, "ABORTED", "aborted"},
};

class SshStop : public SshLine, public testing::WithParamInterface<Stop> {};

TEST_P(SshStop, LeavesNothingOfTheTestOnTheBoard) {
    const Stop &s = GetParam();
    boards("b1 dual_band veth\n");
    // Two processes of the test on the board: a child in the background
    // and the command itself, which ignores SIGTERM.
    const std::string tag = "3" + std::to_string(getpid());
    const std::string script = "sleep 301." + tag + " & trap '' TERM; sleep 302." + tag + "; wait";
    const auto file =
        station_file(std::string("timeout_s = ") + (s.by_signal ? "120" : "3") +
                         "\ncommand = [\"sh\", \"-c\", " + json(script).dump() + "]\n",
                     "[[board]]\nid = \"b1\"\nhost = \"" + address("b1") + "\"\n");
    board::Spawned st(station({"run", "--json", file.string()}));
    ASSERT_TRUE(wait_until([&] { return processes_with("." + tag).size() >= 2; }, 60));
    if (s.by_signal) {
        // ssh-boards.sh exec is the station itself.
        ASSERT_EQ(kill(st.pid(), SIGTERM), 0);
    }
    const board::Result r = st.finish(100);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    const auto recs = records(r.out);
    ASSERT_EQ(recs.size(), 1U) << r.out;
    EXPECT_EQ(recs[0]["outcome"], s.outcome) << recs[0].dump();
    EXPECT_EQ(recs[0]["cause"], s.cause) << recs[0].dump();
    const auto left = processes_with("." + tag);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the test left on the board";
    for (const pid_t pid : left)
        kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SshStop, testing::ValuesIn(stops),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SshLine, NoFieldChangesWhatTheBoardsShellDoes) {
    boards("b1 dual_band veth\n");
    const std::string weird = "a  b; touch " + (dir_ / "p1").string() + " $(touch " +
                              (dir_ / "p2").string() + ") `touch " + (dir_ / "p3").string() +
                              "` 'q' \"dq\" \\ $HOME * | & > " + (dir_ / "p4").string();
    // Each word arrives whole: one line per argument on standard error,
    // which an attempt without a record keeps in its log.
    const auto file = station_file(
        "command = [\"sh\", \"-c\", \"printf '[%s]\\\\n' \\\"$@\\\" >&2\", \"sh\", \"{weird}\", "
        "\"it's\", \"\"]\n",
        "[[board]]\nid = \"b1\"\nhost = \"" + address("b1") + "\"\nweird = " + json(weird).dump() +
            "\n");
    board::Spawned st(station({"run", "--json", file.string()}));
    const board::Result r = st.finish(120);
    const auto recs = records(r.out);
    ASSERT_EQ(recs.size(), 1U) << r.out << r.err;
    EXPECT_EQ(recs[0]["cause"], "no-record") << recs[0].dump();
    const std::string log = recs[0]["log"];
    EXPECT_NE(log.find("\n[" + weird + "]\n[it's]\n[]\n"), std::string::npos) << log;
    for (const char *p : {"p1", "p2", "p3", "p4"})
        EXPECT_FALSE(fs::exists(dir_ / p)) << p;
}

} // namespace
