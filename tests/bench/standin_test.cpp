// The daemon stand-in on the board, driven through a plain datagram client of
// the test's own (not the library), and checked against the answers the real
// daemon gives.
#include "tests/support/board.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

const std::string kDaemon = "/usr/sbin/wpa_supplicant";
const std::string kCtrlDir = "/var/run/wpa_supplicant";
const std::string kSocket = "/var/run/wpa_supplicant/wlan0";
const std::vector<std::string> kCommandLine = {"-s",      "-dd", "-Dnl80211",
                                               "-iwlan0", "-C",  "/var/run/wpa_supplicant/"};
const std::string kHeader = "bssid / frequency / signal level / flags / ssid\n";
const std::string kStarted = "<3>CTRL-EVENT-SCAN-STARTED ";
const std::string kResults = "<3>CTRL-EVENT-SCAN-RESULTS ";

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
        parts.push_back(text.substr(start, end - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Lines of a reply that ends in "\n", without their line ends.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines = split(text, '\n');
    EXPECT_EQ("", lines.back()) << "the reply does not end with a line end";
    lines.pop_back();
    return lines;
}

// A control-interface client: its own socket file under /tmp (or no name at
// all), datagrams to the daemon's socket.
class Client {
  public:
    explicit Client(bool named = true) {
        static int count;
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0) << strerror(errno);
        if (!named)
            return;
        path_ = "/tmp/standin-client-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        sockaddr_un addr = address(path_);
        EXPECT_EQ(0, bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr))
            << path_ << ": " << strerror(errno);
    }
    ~Client() {
        close(fd_);
        if (!path_.empty())
            unlink(path_.c_str());
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

    void send(const std::string &command) const {
        sockaddr_un addr = address(kSocket);
        ssize_t sent = sendto(fd_, command.data(), command.size(), 0,
                              reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        EXPECT_EQ(static_cast<ssize_t>(command.size()), sent) << strerror(errno);
    }

    // The next datagram within `timeout_ms`, or nothing.
    std::optional<std::string> receive(int timeout_ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return std::nullopt;
        return take();
    }

    // One queued datagram; call only when poll said so.
    std::string take() const {
        static char buffer[65536];
        ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        EXPECT_GE(n, 0) << strerror(errno);
        return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }

    // The reply to one command; "<no reply>" when none came within 3 s.
    std::string request(const std::string &command) const {
        send(command);
        return receive(3000).value_or("<no reply>");
    }

  private:
    static sockaddr_un address(const std::string &path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
        return addr;
    }

    int fd_ = -1;
    std::string path_;
};

struct Datagram {
    double time;
    std::string text;
};

// Everything each client receives until `seconds` have passed, with arrival times.
std::vector<std::vector<Datagram>> collect(const std::vector<const Client *> &clients,
                                           double seconds) {
    std::vector<std::vector<Datagram>> received(clients.size());
    const double deadline = board::now() + seconds;
    for (double left; (left = deadline - board::now()) > 0;) {
        std::vector<pollfd> fds;
        for (const Client *client : clients)
            fds.push_back({client->fd(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), static_cast<int>(left * 1000) + 1) <= 0)
            continue;
        for (size_t i = 0; i < clients.size(); ++i)
            if (fds[i].revents & POLLIN)
                received[i].push_back({board::now(), clients[i]->take()});
    }
    return received;
}

std::vector<std::string> texts(const std::vector<Datagram> &datagrams) {
    std::vector<std::string> out;
    for (const Datagram &d : datagrams)
        out.push_back(d.text);
    return out;
}

// Waits for a process of ours to end; its wait status, or -1 if it did not.
int wait_exit(pid_t pid, double seconds) {
    const double deadline = board::now() + seconds;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        if (board::now() > deadline)
            return -1;
        usleep(5000);
    }
}

// Starts /usr/sbin/wpa_supplicant with exactly `argv`; stderr goes to `*err_fd`.
pid_t spawn(const std::vector<std::string> &argv, int *err_fd) {
    int pipe_fds[2];
    EXPECT_EQ(0, pipe(pipe_fds));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(kDaemon.c_str(), args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    *err_fd = pipe_fds[0];
    return pid;
}

struct Finished {
    int status;
    std::string err;
};

// Runs the daemon with `argv` to its end (it must end within 5 s).
Finished run_to_exit(const std::vector<std::string> &argv) {
    int err_fd = -1;
    pid_t pid = spawn(argv, &err_fd);
    Finished run{wait_exit(pid, 5.0), ""};
    if (run.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    char buffer[4096];
    for (ssize_t n; (n = read(err_fd, buffer, sizeof buffer)) > 0;)
        run.err.append(buffer, static_cast<size_t>(n));
    close(err_fd);
    return run;
}

std::vector<std::string> with_command_line(const std::string &argv0) {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), kCommandLine.begin(), kCommandLine.end());
    return argv;
}

pid_t start_with(const json &scenario) {
    board::use_scenario(scenario);
    return board::start_daemon();
}

std::vector<board::DaemonEvent> events_named(const std::string &name) {
    std::vector<board::DaemonEvent> out;
    for (const board::DaemonEvent &event : board::daemon_events())
        if (event.event == name)
            out.push_back(event);
    return out;
}

// Cases of the tables print as their names (ctest lists them so).
template <typename Case>
requires requires(const Case &c) {
    std::string(c.name);
}
void PrintTo(const Case &c, std::ostream *out) {
    *out << c.name;
}

// ---------------------------------------------------------------------------
// Commands and their replies, one client, in order. No reply: nullopt.

struct Exchange {
    std::string command;
    std::optional<std::string> reply;
};

struct CommandCase {
    const char *name;
    json scenario;
    std::vector<Exchange> exchanges;
};

const std::string kDualBandResults =
    kHeader + "02:00:00:00:01:00\t2412\t-20\t[WPA2-PSK-CCMP][ESS]\tbench-24\n" +
    "02:00:00:00:02:00\t5180\t-27\t[ESS]\tbench-5g\n" +
    "02:00:00:00:03:00\t2437\t-48\t[WPA2-PSK-CCMP][WPS][ESS]\tlab-2g\n" +
    "02:00:00:00:04:00\t5745\t-61\t[WPA2-PSK-CCMP][ESS]\tlab-5g\n";
const std::string kModeG = "Mode[G] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n";
const std::string kModeA = "Mode[A] Channels: 36 40 44 48 149 153 157 161 165\n";
const std::string kModeB = "Mode[B] Channels: 1 2 3 4 5 6 7 8 9 10 11 12 13\n";

const CommandCase kCommandCases[] = {
    {"Ping", json::object(), {{"PING", "PONG\n"}}},
    {"AttachTwiceIsOkBothTimes", json::object(), {{"ATTACH", "OK\n"}, {"ATTACH", "OK\n"}}},
    {"DetachAttachedThenAgain",
     json::object(),
     {{"ATTACH", "OK\n"}, {"DETACH", "OK\n"}, {"DETACH", "FAIL\n"}}},
    {"DetachUnattached", json::object(), {{"DETACH", "FAIL\n"}}},
    {"UnknownCommandsMatchWholeText",
     json::object(),
     {{"FOO", "UNKNOWN COMMAND\n"},
      {"ping", "UNKNOWN COMMAND\n"},
      {"PING ", "UNKNOWN COMMAND\n"},
      {"", "UNKNOWN COMMAND\n"}}},
    {"CapabilityDualBand",
     {{"capability", "dual_band"}},
     {{"GET_CAPABILITY channels", kModeG + kModeA + kModeB}}},
    {"Capability24GHz", {{"capability", "2.4ghz"}}, {{"GET_CAPABILITY channels", kModeG + kModeB}}},
    {"CapabilityFail", {{"capability", "fail"}}, {{"GET_CAPABILITY channels", "FAIL\n"}}},
    {"CapabilityEmptyDatagram", {{"capability", "empty"}}, {{"GET_CAPABILITY channels", ""}}},
    {"CapabilityOfAnotherFieldFails", json::object(), {{"GET_CAPABILITY eap", "FAIL\n"}}},
    {"ScanResultsOfTheDefaultAir", json::object(), {{"SCAN_RESULTS", kDualBandResults}}},
    {"ScanResultsOfEmptyAirIsTheHeader",
     {{"access_points", json::array()}},
     {{"SCAN_RESULTS", kHeader}}},
    {"ScanResultsKeepAnEmptyFlagsField",
     {{"access_points",
       {{{"bssid", "0a:1b:2c:3d:4e:5f"},
         {"frequency", 5745},
         {"signal", -88},
         {"flags", ""},
         {"ssid", "lab"}}}}},
     {{"SCAN_RESULTS", kHeader + "0a:1b:2c:3d:4e:5f\t5745\t-88\t\tlab\n"}}},
    {"ScanOutcomesFollowTheListAndTheLastRepeats",
     {{"scan", {"fail", "fail-busy", "fail"}}, {"results_delay_ms", 60000}},
     {{"SCAN", "FAIL\n"}, {"SCAN", "FAIL-BUSY\n"}, {"SCAN", "FAIL\n"}, {"SCAN", "FAIL\n"}}},
    {"ScanWhileOneRunsIsBusy",
     {{"scan", "ok"}, {"results_delay_ms", 60000}},
     {{"SCAN", "OK\n"}, {"SCAN", "FAIL-BUSY\n"}}},
    {"RawRepliesOnePerCallLastRepeats",
     {{"replies", {{"PING", {"one\n", "two\n"}}}}},
     {{"PING", "one\n"}, {"PING", "two\n"}, {"PING", "two\n"}, {"FOO", "UNKNOWN COMMAND\n"}}},
    {"RawReplyBuiltFromRepeatAndConcat",
     {{"replies",
       {{"SCAN_RESULTS",
         {{"concat",
           {"a", {{"repeat", "bc"}, {"times", 3}}, {{"repeat", "x"}, {"times", 0}}, "\n"}}}}}}},
     {{"SCAN_RESULTS", "abcbcbc\n"}}},
    {"RawReplyCarriesBytesThatAreNotUtf8",
     {{"replies", {{"SCAN_RESULTS", {{"concat", {"a", {{"hex", "ff00C328"}}, "\n"}}}}}}},
     {{"SCAN_RESULTS", std::string("a\xff\x00\xc3\x28\n", 6)}}},
    {"RefusedAttachDoesNotAttach",
     {{"replies", {{"ATTACH", "FAIL\n"}}}},
     {{"ATTACH", "FAIL\n"}, {"DETACH", "FAIL\n"}}},
    {"NoReplyButTheNextCommandIsAnswered",
     {{"no_reply", {"PING"}}},
     {{"PING", std::nullopt}, {"FOO", "UNKNOWN COMMAND\n"}}},
    {"NoReplyStillAttaches",
     {{"no_reply", {"ATTACH"}}},
     {{"ATTACH", std::nullopt}, {"DETACH", "OK\n"}}},
    {"CommandOf8192BytesIsHandledLongerIsDropped",
     json::object(),
     {{std::string(8192, 'x'), "UNKNOWN COMMAND\n"},
      {std::string(8193, 'x'), std::nullopt},
      {"PING", "PONG\n"}}},
};

class Commands : public testing::TestWithParam<CommandCase> {};

TEST_P(Commands, AreAnsweredAsTheRealDaemonAnswers) {
    ASSERT_GT(start_with(GetParam().scenario), 0);
    Client client;
    for (const Exchange &exchange : GetParam().exchanges) {
        SCOPED_TRACE("command \"" + exchange.command.substr(0, 40) + "\"");
        client.send(exchange.command);
        // Long enough for any reply due at once; a missing one shows as nothing queued.
        std::optional<std::string> reply = client.receive(exchange.reply ? 3000 : 300);
        EXPECT_EQ(exchange.reply, reply);
    }
}

INSTANTIATE_TEST_SUITE_P(Standin, Commands, testing::ValuesIn(kCommandCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The real daemon's buffer holds 4096 bytes with the terminator: whole lines up
// to 4095 bytes, and nothing after the first line that does not fit.
std::string result_line(int n, size_t length) {
    char bssid[18];
    snprintf(bssid, sizeof bssid, "02:00:00:00:%02x:%02x", (n >> 8) & 0xff, n & 0xff);
    const std::string head = std::string(bssid) + "\t2412\t-40\t[ESS]\t";
    return head + std::string(length - head.size() - 1, 's') + "\n";
}

json access_point_of(const std::string &line) {
    std::vector<std::string> f = split(line.substr(0, line.size() - 1), '\t');
    return {{"bssid", f[0]},
            {"frequency", std::stoi(f[1])},
            {"signal", std::stoi(f[2])},
            {"flags", f[3]},
            {"ssid", f[4]}};
}

TEST(ScanResults, AreCutBeforeTheFirstLineThatDoesNotFit4095Bytes) {
    // The header and 62 lines of 64 bytes fill 4016 bytes; then a line that
    // ends at byte 4095 or at byte 4096, and a short line that would still fit.
    for (size_t boundary : {79u, 80u}) {
        SCOPED_TRACE("boundary line of " + std::to_string(boundary) + " bytes");
        std::vector<std::string> lines;
        for (int i = 0; i < 62; ++i)
            lines.push_back(result_line(i, 64));
        lines.push_back(result_line(62, boundary));
        lines.push_back(result_line(63, 40));
        json aps = json::array();
        for (const std::string &line : lines)
            aps.push_back(access_point_of(line));
        pid_t pid = start_with({{"access_points", aps}});
        ASSERT_GT(pid, 0);

        std::string expected = kHeader;
        for (size_t i = 0; i < (boundary == 79 ? 63u : 62u); ++i)
            expected += lines[i];
        {
            Client client;
            EXPECT_EQ(expected, client.request("SCAN_RESULTS"));
        }
        EXPECT_EQ(boundary == 79 ? 4095u : 4016u, expected.size());
        kill(pid, SIGTERM);
        ASSERT_NE(-1, wait_exit(pid, 5.0));
    }
}

// ---------------------------------------------------------------------------
// Scan events: to every attached client and no other, in order.

struct ScanCase {
    const char *name;
    json scenario;
    int scans; // "SCAN" commands sent one after the other
    std::vector<std::string> replies;
    std::vector<std::string> events;
};

const std::vector<std::string> kBssAdded = {
    "<3>CTRL-EVENT-BSS-ADDED 0 02:00:00:00:01:00", "<3>CTRL-EVENT-BSS-ADDED 1 02:00:00:00:02:00",
    "<3>CTRL-EVENT-BSS-ADDED 2 02:00:00:00:03:00", "<3>CTRL-EVENT-BSS-ADDED 3 02:00:00:00:04:00"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const ScanCase kScanCases[] = {
    {"AcceptedScanAnnouncesNewAccessPoints",
     json::object(),
     1,
     {"OK\n"},
     concat(concat({kStarted}, kBssAdded), {kResults})},
    {"ScriptedEventsKeepTheirOrderAndTimes",
     {{"events_before_results",
       {"<3>CTRL-EVENT-BSS-ADDED 7 0a:1b:2c:3d:4e:5f",
        {{"text", "<3>CTRL-EVENT-EARLY"}, {"delay_ms", 100}}}}},
     1,
     {"OK\n"},
     {kStarted, "<3>CTRL-EVENT-EARLY", "<3>CTRL-EVENT-BSS-ADDED 7 0a:1b:2c:3d:4e:5f", kResults}},
    {"SecondScanWhileRunningIsBusyAndAddsNothing",
     json::object(),
     2,
     {"OK\n", "FAIL-BUSY\n"},
     concat(concat({kStarted}, kBssAdded), {kResults})},
    {"BusyScanEndsWithTheResultsEventOnly",
     {{"scan", "fail-busy"}},
     1,
     {"FAIL-BUSY\n"},
     {kResults}},
    {"FailedScanSendsNothing", {{"scan", "fail"}}, 1, {"FAIL\n"}, {}},
    {"ResultsEventCanBeLeftOut",
     {{"results_event", false}, {"events_before_results", json::array()}},
     1,
     {"OK\n"},
     {kStarted}},
    {"RawScanReplyStillScans",
     {{"replies", {{"SCAN", "OK\n"}}}, {"scan", "fail"}, {"events_before_results", json::array()}},
     1,
     {"OK\n"},
     {kStarted, kResults}},
    {"RawFailReplyStartsNoScan", {{"replies", {{"SCAN", "FAIL-BUSY\n"}}}}, 1, {"FAIL-BUSY\n"}, {}},
};

class ScanEvents : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanEvents, ReachEveryAttachedClientInOrder) {
    const int delay_ms = 400;
    json scenario = GetParam().scenario;
    scenario["results_delay_ms"] = delay_ms;
    ASSERT_GT(start_with(scenario), 0);
    Client first, second, commander, detached;
    for (const Client *client : {&first, &second, &detached})
        ASSERT_EQ("OK\n", client->request("ATTACH"));
    ASSERT_EQ("OK\n", detached.request("DETACH"));

    const double sent = board::now();
    for (int i = 0; i < GetParam().scans; ++i)
        commander.send("SCAN");
    auto received = collect({&first, &second, &commander, &detached}, delay_ms / 1000.0 + 1.0);

    EXPECT_EQ(GetParam().replies, texts(received[2])) << "the commander is not attached";
    EXPECT_EQ(std::vector<std::string>{}, texts(received[3])) << "detached client";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first attached client" : "second attached client");
        EXPECT_EQ(GetParam().events, texts(received[i]));
        for (const Datagram &event : received[i]) {
            if (event.text == kResults) {
                EXPECT_GE(event.time - sent, delay_ms / 1000.0) << "results came early";
            }
            if (event.text == "<3>CTRL-EVENT-EARLY") {
                EXPECT_GE(event.time - sent, 0.1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Standin, ScanEvents, testing::ValuesIn(kScanCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A client that never reads must not hold up the others.
TEST(ScanEventsToAFullClient, AreSkippedWithoutBlocking) {
    ASSERT_GT(start_with({{"results_delay_ms", 0}, {"events_before_results", json::array()}}), 0);
    Client stuck, reader;
    ASSERT_EQ("OK\n", stuck.request("ATTACH"));
    ASSERT_EQ("OK\n", reader.request("ATTACH"));
    auto stuck_failed = [&stuck] {
        for (const board::DaemonEvent &event : events_named("send-failed"))
            if (event.record.value("client", "") == stuck.path())
                return true;
        return false;
    };
    int scans = 0;
    for (; scans < 200 && !stuck_failed(); ++scans) {
        ASSERT_EQ("OK\n", reader.request("SCAN")) << "scan " << scans;
        ASSERT_EQ(kStarted, reader.receive(3000).value_or("<none>"));
        ASSERT_EQ(kResults, reader.receive(3000).value_or("<none>"));
    }
    EXPECT_LT(scans, 200) << "the stuck client's queue never filled";
    EXPECT_EQ("PONG\n", reader.request("PING"));
}

// ---------------------------------------------------------------------------
// Late replies and messages pushed before a reply.

TEST(LateReply, LeavesLateAndOtherClientsAreAnsweredMeanwhile) {
    ASSERT_GT(start_with({{"reply_delay_ms", {{"PING", 1000}}}}), 0);
    Client late, other;
    const double sent = board::now();
    late.send("PING");
    other.send("FOO");
    auto received = collect({&late, &other}, 2.0);
    ASSERT_EQ(std::vector<std::string>{"PONG\n"}, texts(received[0]));
    ASSERT_EQ(std::vector<std::string>{"UNKNOWN COMMAND\n"}, texts(received[1]));
    EXPECT_GE(received[0][0].time - sent, 1.0);
    EXPECT_LT(received[1][0].time, received[0][0].time);
}

TEST(PushedMessages, GoToTheCommandingClientJustBeforeItsReply) {
    ASSERT_GT(start_with({{"push_before_reply", {{"PING", {"<3>ONE", "<3>TWO"}}}},
                          {"reply_delay_ms", {{"PING", 300}}}}),
              0);
    Client commander, attached;
    ASSERT_EQ("OK\n", attached.request("ATTACH"));
    const double sent = board::now();
    commander.send("PING");
    auto received = collect({&commander, &attached}, 1.0);
    EXPECT_EQ((std::vector<std::string>{"<3>ONE", "<3>TWO", "PONG\n"}), texts(received[0]));
    ASSERT_FALSE(received[0].empty());
    EXPECT_GE(received[0][0].time - sent, 0.3) << "pushed before the reply's time";
    EXPECT_EQ(std::vector<std::string>{}, texts(received[1])) << "another client got them";
}

// ---------------------------------------------------------------------------
// Bundled scenarios, by name as the board finds them.

struct Answers {
    std::string capability, results, scan;
};

Answers ask(const Client &client) {
    return {client.request("GET_CAPABILITY channels"), client.request("SCAN_RESULTS"),
            client.request("SCAN")};
}

std::vector<std::vector<std::string>> fields_of(const std::string &results) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> lines = lines_of(results);
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(kHeader, lines.empty() ? "" : lines[0] + "\n");
    for (size_t i = 1; i < lines.size(); ++i)
        rows.push_back(split(lines[i], '\t'));
    return rows;
}

void expect_bands(const std::string &results, bool band_24, bool band_5) {
    bool seen_24 = false, seen_5 = false;
    for (const auto &row : fields_of(results)) {
        ASSERT_EQ(5u, row.size());
        int frequency = std::stoi(row[1]);
        seen_24 |= frequency >= 2400 && frequency < 2500;
        seen_5 |= frequency >= 4900 && frequency < 5900;
    }
    EXPECT_EQ(band_24, seen_24);
    EXPECT_EQ(band_5, seen_5);
}

struct BundledCase {
    const char *name;
    void (*check)(const Answers &);
};

const BundledCase kBundledCases[] = {
    {"dual_band",
     [](const Answers &a) {
         EXPECT_EQ(kModeG + kModeA + kModeB, a.capability);
         EXPECT_EQ(kDualBandResults, a.results);
         EXPECT_EQ("OK\n", a.scan);
     }},
    {"2ghz_only",
     [](const Answers &a) {
         EXPECT_EQ(kModeG + kModeB, a.capability);
         expect_bands(a.results, true, false);
     }},
    {"empty_air",
     [](const Answers &a) {
         EXPECT_NE(std::string::npos, a.capability.find("Mode[A]"));
         EXPECT_EQ(kHeader, a.results);
     }},
    {"busy_radio", [](const Answers &a) { EXPECT_EQ("FAIL-BUSY\n", a.scan); }},
    {"25_aps",
     [](const Answers &a) {
         EXPECT_EQ(25u, fields_of(a.results).size());
         expect_bands(a.results, true, true);
     }},
    {"hostile_replies",
     [](const Answers &a) {
         EXPECT_EQ(5000u, a.capability.size());
         EXPECT_EQ(0u, a.capability.find(kModeG + kModeA));
         EXPECT_NE(std::string::npos, a.results.find("\n\n")) << "a blank line";
         bool long_line = false, ssid_40 = false, no_flags = false, short_line = false;
         for (const auto &row : fields_of(a.results)) {
             size_t length = row.size() - 1;
             for (const std::string &field : row)
                 length += field.size();
             long_line |= length == 300;
             ssid_40 |= row.size() == 5 && row[4].size() == 40;
             no_flags |= row.size() == 5 && row[3].empty();
             short_line |= row.size() == 3;
         }
         EXPECT_TRUE(long_line);
         EXPECT_TRUE(ssid_40);
         EXPECT_TRUE(no_flags);
         EXPECT_TRUE(short_line);
     }},
};

class Bundled : public testing::TestWithParam<BundledCase> {};

TEST_P(Bundled, ScenarioAnswersAsDocumented) {
    board::use_scenario(std::string(GetParam().name));
    ASSERT_GT(board::start_daemon(), 0);
    Client client;
    GetParam().check(ask(client));
    std::vector<board::DaemonEvent> start = events_named("start");
    ASSERT_EQ(1u, start.size());
    EXPECT_EQ(std::string(getenv("BOARD_SCENARIOS")) + "/" + GetParam().name + ".json",
              start[0].record.value("scenario", ""));
}

INSTANTIATE_TEST_SUITE_P(Standin, Bundled, testing::ValuesIn(kBundledCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Without any scenario the program's own answers are those of dual_band.
TEST(BuiltInScenario, EqualsTheBundledDualBand) {
    board::use_scenario(std::string("dual_band"));
    pid_t pid = board::start_daemon();
    ASSERT_GT(pid, 0);
    Answers bundled;
    {
        Client client;
        bundled = ask(client);
    }
    kill(pid, SIGTERM);
    ASSERT_NE(-1, wait_exit(pid, 5.0));

    const std::string scenarios = getenv("BOARD_SCENARIOS");
    unsetenv("WPA_STANDIN_SCENARIO");
    unsetenv("BOARD_SCENARIOS");
    pid = board::start_daemon();
    setenv("BOARD_SCENARIOS", scenarios.c_str(), 1);
    ASSERT_GT(pid, 0);
    Client client;
    Answers built_in = ask(client);
    EXPECT_EQ(bundled.capability, built_in.capability);
    EXPECT_EQ(bundled.results, built_in.results);
    EXPECT_EQ(bundled.scan, built_in.scan);
    EXPECT_EQ("built-in", events_named("start").back().record.value("scenario", ""));
}

// ---------------------------------------------------------------------------
// Scenarios that cannot be used stop the daemon before it makes its socket.

struct BadScenarioCase {
    const char *name;
    std::optional<std::string> file; // written to a file; nullopt: `reference` as it is
    std::string reference;
    std::string message; // part of what stderr says
};

const BadScenarioCase kBadScenarios[] = {
    {"NotJson", "{\"scan\": ", "", "not JSON"},
    {"UnknownKey", R"({"scna": "ok"})", "", "unknown key \"scna\""},
    {"WrongType", R"({"results_delay_ms": "300"})", "", "results_delay_ms"},
    {"UnknownCapability", R"({"capability": "5ghz"})", "", "capability"},
    {"UnknownScanOutcome", R"({"scan": ["ok", "later"]})", "", "scan[1]"},
    {"RepeatWithoutTimes", R"({"replies": {"PING": {"repeat": "x"}}})", "", "times"},
    {"HexOfAnOddLength", R"({"replies": {"PING": {"hex": "abc"}}})", "", "hexadecimal"},
    {"HexWithANonDigit", R"({"replies": {"PING": {"hex": "zz"}}})", "", "hexadecimal"},
    {"MissingFile", std::nullopt, "/tmp/no-such-scenario.json", "cannot read"},
    {"UnknownBundledName", std::nullopt, "no_such_scenario", "no_such_scenario.json"},
};

class BadScenario : public testing::TestWithParam<BadScenarioCase> {};

TEST_P(BadScenario, StopsTheDaemonWithAMessage) {
    std::string reference = GetParam().reference;
    if (GetParam().file) {
        reference = "/tmp/bad-scenario.json";
        FILE *f = fopen(reference.c_str(), "w");
        ASSERT_NE(nullptr, f);
        fputs(GetParam().file->c_str(), f);
        fclose(f);
    }
    board::use_scenario(reference);
    Finished run = run_to_exit(with_command_line("wpa_supplicant"));
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(1, WEXITSTATUS(run.status));
    EXPECT_NE(std::string::npos, run.err.find(GetParam().message)) << run.err;
    EXPECT_FALSE(exists(kCtrlDir));
}

INSTANTIATE_TEST_SUITE_P(Standin, BadScenario, testing::ValuesIn(kBadScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Command line, socket and exit.

TEST(CommandLine, TheLibrarysIsAcceptedAsGiven) {
    for (const std::string argv0 : {"wpa_supplicant", "/usr/sbin/wpa_supplicant"}) {
        SCOPED_TRACE(argv0);
        board::use_scenario(std::string("dual_band"));
        int err_fd = -1;
        pid_t pid = spawn(with_command_line(argv0), &err_fd);
        ASSERT_TRUE(board::wait_for_path(kSocket, 5.0));
        struct stat st {};
        ASSERT_EQ(0, stat(kSocket.c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(0770u, st.st_mode & 07777);
        {
            Client client;
            EXPECT_EQ("PONG\n", client.request("PING"));
        }
        board::DaemonEvent start = events_named("start").back();
        EXPECT_EQ(json(with_command_line(argv0)), start.record["argv"]);
        EXPECT_EQ(pid, start.record.value("pid", -1));
        kill(pid, SIGTERM);
        EXPECT_NE(-1, wait_exit(pid, 5.0));
        close(err_fd);
    }
}

TEST(CommandLine, RecordsWhetherTheInterfaceWasUp) {
    for (bool up : {false, true}) {
        SCOPED_TRACE(up ? "up" : "down");
        ASSERT_EQ(0, system(up ? "ifconfig wlan0 up" : "ifconfig wlan0 down"));
        ASSERT_EQ(up, board::wlan0_is_up());
        pid_t pid = board::start_daemon();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(up, events_named("start").back().record.value("wlan0_up", !up));
        kill(pid, SIGTERM);
        EXPECT_NE(-1, wait_exit(pid, 5.0));
    }
}

TEST(CommandLine, WrongOnesAreRefusedWithTheUsage) {
    const std::vector<std::vector<std::string>> wrong = {
        {"wpa_supplicant", "-s", "-dd", "-Dnl80211", "-C", "/var/run/wpa_supplicant/"},
        {"wpa_supplicant", "-s", "-dd", "-Dnl80211", "-iwlan0"},
        {"wpa_supplicant", "-s", "-x", "-Dnl80211", "-iwlan0", "-C", "/var/run/wpa_supplicant/"},
        {"wpa_supplicant", "-s", "-dd", "-Dnl80211", "-iwlan0", "-C", "/var/run/wpa_supplicant/",
         "extra"},
        {"wpa_supplicant", "-s", "-dd", "-Dnl80211", "-C", "/var/run/wpa_supplicant/", "-i"},
    };
    for (const auto &argv : wrong) {
        SCOPED_TRACE(json(argv).dump());
        Finished run = run_to_exit(argv);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
        EXPECT_EQ(1, WEXITSTATUS(run.status));
        EXPECT_NE(std::string::npos, run.err.find("usage:")) << run.err;
        EXPECT_FALSE(exists(kCtrlDir));
        EXPECT_EQ("usage", events_named("exit").back().text);
    }
}

TEST(ControlSocket, PathThatDoesNotFitIsRefused) {
    const std::string dir = "/tmp/" + std::string(100, 'd');
    Finished run = run_to_exit({"wpa_supplicant", "-iwlan0", "-C", dir});
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(1, WEXITSTATUS(run.status));
    EXPECT_NE(std::string::npos, run.err.find("too long")) << run.err;
    EXPECT_FALSE(exists(dir));
}

TEST(ControlSocket, StaleFileIsTakenOverAndALiveDaemonIsNot) {
    ASSERT_EQ(0, mkdir(kCtrlDir.c_str(), 0770));
    {
        // A socket file whose daemon is gone.
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, kSocket.c_str());
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
        close(fd);
    }
    struct stat stale {};
    ASSERT_EQ(0, stat(kSocket.c_str(), &stale));
    board::use_scenario(std::string("dual_band"));
    int err_fd = -1;
    spawn(with_command_line("wpa_supplicant"), &err_fd);
    // The path is there all along: wait for the daemon's own socket in its place.
    const double deadline = board::now() + 5.0;
    for (struct stat st{}; stat(kSocket.c_str(), &st) != 0 || st.st_ino == stale.st_ino;) {
        ASSERT_LT(board::now(), deadline) << "the stale socket file was not replaced";
        usleep(5000);
    }
    Client client;
    EXPECT_EQ("PONG\n", client.request("PING"));

    Finished second = run_to_exit(with_command_line("wpa_supplicant"));
    ASSERT_TRUE(WIFEXITED(second.status));
    EXPECT_EQ(1, WEXITSTATUS(second.status));
    EXPECT_NE(std::string::npos, second.err.find("in use")) << second.err;
    EXPECT_EQ("PONG\n", client.request("PING")) << "the first daemon lost its socket";
}

struct ExitCase {
    const char *name;
    bool dir_existed;
    int signal; // 0: by exit_after_commands
    const char *reason;
};

const ExitCase kExitCases[] = {
    {"AfterCommandsRemovesTheDirectoryItMade", false, 0, "exit_after_commands"},
    {"AfterCommandsKeepsADirectoryThatWasThere", true, 0, "exit_after_commands"},
    {"OnSigterm", false, SIGTERM, "SIGTERM"},
    {"OnSigintKeepsADirectoryThatWasThere", true, SIGINT, "SIGINT"},
};

class Exit : public testing::TestWithParam<ExitCase> {};

TEST_P(Exit, RemovesTheSocket) {
    if (GetParam().dir_existed) {
        ASSERT_EQ(0, mkdir(kCtrlDir.c_str(), 0755));
    }
    pid_t pid = start_with({{"exit_after_commands", 2}});
    ASSERT_GT(pid, 0);
    Client client;
    if (GetParam().signal != 0) {
        EXPECT_EQ("PONG\n", client.request("PING"));
        kill(pid, GetParam().signal);
    } else {
        EXPECT_EQ("PONG\n", client.request("PING"));
        EXPECT_EQ("PONG\n", client.request("PING")) << "the last command is still answered";
    }
    int status = wait_exit(pid, 5.0);
    ASSERT_NE(-1, status) << "the daemon did not exit";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(exists(kSocket));
    EXPECT_EQ(GetParam().dir_existed, exists(kCtrlDir));
    std::vector<board::DaemonEvent> events = board::daemon_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("exit", events.back().event);
    EXPECT_EQ(GetParam().reason, events.back().text);
}

INSTANTIATE_TEST_SUITE_P(Standin, Exit, testing::ValuesIn(kExitCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The daemon log.

TEST(DaemonLog, RecordsEveryCommandWithItsClientInOrder) {
    const double before = board::now();
    pid_t pid = board::start_daemon();
    ASSERT_GT(pid, 0);
    Client first, second, unnamed(false);
    ASSERT_EQ("PONG\n", first.request("PING"));
    usleep(20000);
    ASSERT_EQ("OK\n", second.request("ATTACH"));
    unnamed.send("PING"); // cannot be answered
    ASSERT_EQ("UNKNOWN COMMAND\n", first.request("\xff\xfe not text"));
    ASSERT_EQ("UNKNOWN COMMAND\n", first.request("LAST"));

    std::vector<board::DaemonEvent> events = board::daemon_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ("start", events[0].event);
    EXPECT_EQ(json(with_command_line("/usr/sbin/wpa_supplicant")), events[0].record["argv"]);
    EXPECT_EQ("/usr/sbin/wpa_supplicant -s -dd -Dnl80211 -iwlan0 -C /var/run/wpa_supplicant/",
              events[0].text);
    EXPECT_EQ(pid, events[0].record.value("pid", -1));
    EXPECT_GE(events[0].time, before);

    struct Seen {
        std::string command, client;
        bool replied;
    };
    std::vector<Seen> seen;
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_GE(events[i].time, events[i - 1].time) << "record " << i;
        if (events[i].event == "command")
            seen.push_back({events[i].text, events[i].record.value("client", "?"), false});
        if (events[i].event == "reply" && !seen.empty()) {
            EXPECT_EQ(seen.back().client, events[i].record.value("client", "?"));
            seen.back().replied = true;
        }
    }
    ASSERT_EQ(5u, seen.size());
    EXPECT_EQ("PING", seen[0].command);
    EXPECT_EQ(first.path(), seen[0].client);
    EXPECT_EQ("ATTACH", seen[1].command);
    EXPECT_EQ(second.path(), seen[1].client);
    EXPECT_EQ("PING", seen[2].command);
    EXPECT_EQ("", seen[2].client);
    EXPECT_FALSE(seen[2].replied) << "a reply to a sender without a name";
    EXPECT_EQ(0u, seen[3].command.find("\xef\xbf\xbd")) << "bytes that are not UTF-8 replaced";
    EXPECT_EQ("LAST", seen[4].command);
    EXPECT_TRUE(seen[0].replied && seen[1].replied && seen[3].replied && seen[4].replied);
    EXPECT_GT(events.back().time, events[1].time) << "no time passed between the records";
}

} // namespace
