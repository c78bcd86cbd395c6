// What the daemon answers on the board's control socket and how it starts and
// ends, as the distribution's daemon does it. Built twice: against the
// stand-in, and on a board run with --real-daemon against the distribution's
// daemon itself (wired driver), so that every case here is one the real
// daemon passes. Cases marked stand-in only need what the scenario scripts.
#include "tests/bench/daemon_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace daemon_client;
using daemon_client::PrintTo; // found by argument lookup: cases print as their names
using nlohmann::json;

bool on_real_daemon() {
    return board::daemon_kind() != "standin";
}

// Every case skips on a board whose host has no daemon to run.
class Daemon : public testing::Test {
  protected:
    void SetUp() override {
        if (board::daemon_kind() == "none")
            GTEST_SKIP() << board::kNoRealDaemon;
        ASSERT_TRUE(board::daemon_kind() == "standin" || board::daemon_kind() == "real")
            << "not on a board: BOARD_DAEMON=" << board::daemon_kind();
    }
};

template <typename Case>
class DaemonCases : public Daemon, public testing::WithParamInterface<Case> {};

// The cases that apply on this board's daemon.
template <typename Case, size_t N> std::vector<Case> cases_here(const Case (&cases)[N]) {
    std::vector<Case> here;
    for (const Case &c : cases)
        if (c.real || !on_real_daemon())
            here.push_back(c);
    return here;
}

const std::string kGoneFile = "/tmp/gone";

// "<2>Control interface command 'TEXT'": what a command sends to clients
// attached at level 2 or below.
std::string echo_of(const std::string &command) {
    return "<2>Control interface command '" + command + "'";
}

// ---------------------------------------------------------------------------
// Commands and their replies, one client, in order. No reply: nullopt.

struct Exchange {
    std::string command;
    std::optional<std::string> reply;
};

struct CommandCase {
    const char *name;
    json scenario; // for the stand-in: the air the real daemon sees on the wired driver
    std::vector<Exchange> exchanges;
    bool real = true;
};

const std::string kEap = "MD5 TLS WFA-UNAUTH-TLS MSCHAPV2 PEAP TTLS GTC OTP SIM LEAP PSK AKA AKA' "
                         "FAST PAX SAKE GPSK WSC IKEV2 TNC PWD EKE";

const CommandCase kCommandCases[] = {
    {"Ping", json::object(), {{"PING", "PONG\n"}}},
    {"CommandEndsAtItsFirstNul",
     json::object(),
     {{std::string("PING\0", 5), "PONG\n"}, {std::string("PING\0junk", 9), "PONG\n"}}},
    {"AttachTwiceIsOkBothTimes", json::object(), {{"ATTACH", "OK\n"}, {"ATTACH", "OK\n"}}},
    {"DetachAttachedThenAgain",
     json::object(),
     {{"ATTACH", "OK\n"}, {"DETACH", "OK\n"}, {"DETACH", "FAIL\n"}}},
    {"DetachUnattached", json::object(), {{"DETACH", "FAIL\n"}}},
    {"LevelOnlyForAnAttachedClient",
     json::object(),
     {{"LEVEL 3", "FAIL\n"},
      {"ATTACH", "OK\n"},
      {"LEVEL 3", "OK\n"},
      {"LEVEL", "UNKNOWN COMMAND\n"}}},
    {"UnknownCommandsMatchWholeText",
     json::object(),
     {{"FOO", "UNKNOWN COMMAND\n"},
      {"ping", "UNKNOWN COMMAND\n"},
      {"PING ", "UNKNOWN COMMAND\n"},
      {"PING\n", "UNKNOWN COMMAND\n"},
      {"", "UNKNOWN COMMAND\n"}}},
    {"CapabilityWithoutChannelDataIsAnEmptyDatagram",
     {{"capability", "empty"}},
     {{"GET_CAPABILITY channels", ""}, {"GET_CAPABILITY channels strict", ""}}},
    {"CapabilityOfTheOtherFields",
     json::object(),
     {{"GET_CAPABILITY eap", kEap},
      {"GET_CAPABILITY eap strict", kEap},
      {"GET_CAPABILITY key_mgmt", "NONE IEEE8021X"},
      {"GET_CAPABILITY pairwise", ""},
      {"GET_CAPABILITY foo", "FAIL\n"},
      {"GET_CAPABILITY", "UNKNOWN COMMAND\n"}}},
    {"ScanResultsOfEmptyAirIsTheHeader",
     {{"access_points", json::array()}},
     {{"SCAN_RESULTS", kHeader}}},
    {"CommandOf8192BytesIsHandledLongerIsDropped",
     json::object(),
     {{std::string(8192, 'x'), "UNKNOWN COMMAND\n"},
      {std::string(8193, 'x'), std::nullopt},
      {"PING", "PONG\n"}}},
};

using Commands = DaemonCases<CommandCase>;

TEST_P(Commands, AreAnsweredAsTheRealDaemonAnswers) {
    ASSERT_GT(start_with(GetParam().scenario), 0);
    Client client(true, true);
    for (const Exchange &exchange : GetParam().exchanges) {
        SCOPED_TRACE("command \"" + exchange.command.substr(0, 40) + "\"");
        client.send(exchange.command);
        // Long enough for any reply due at once; a missing one shows as nothing queued.
        std::optional<std::string> reply = client.receive(exchange.reply ? 3000 : 300);
        EXPECT_EQ(exchange.reply, reply);
    }
}

INSTANTIATE_TEST_SUITE_P(Daemon, Commands, testing::ValuesIn(cases_here(kCommandCases)),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The command line: the library's starts it, wrong ones end it at once.

TEST_F(Daemon, TheLibrarysCommandLineMakesTheSocket) {
    for (const std::string argv0 : {"wpa_supplicant", "/usr/sbin/wpa_supplicant"}) {
        SCOPED_TRACE(argv0);
        int err_fd = -1;
        pid_t pid = spawn(with_command_line(argv0), &err_fd);
        ASSERT_TRUE(board::wait_for_path(kSocket, board::kPatience));
        struct stat st {};
        ASSERT_EQ(0, stat(kSocket.c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(0770u, st.st_mode & 07777);
        {
            Client client;
            EXPECT_EQ("PONG\n", client.request("PING"));
        }
        kill(pid, SIGTERM);
        EXPECT_NE(-1, wait_exit(pid, board::kPatience));
        close(err_fd);
    }
}

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    bool real = true;
};

const CommandLineCase kCommandLineCases[] = {
    {"WithoutInterface", {"-s", "-dd", "-Dnl80211", "-C", "/var/run/wpa_supplicant/"}, 255},
    {"WithoutControlDirectory", {"-s", "-dd", "-Dnl80211", "-iwlan0"}, 255},
    {"InterfaceThatIsNotThere",
     {"-s", "-Dnl80211", "-iwlan9", "-C", "/var/run/wpa_supplicant/"},
     255},
    // The real daemon shows its usage and ends as if asked for it.
    {"UnknownOption", {"-s", "-x", "-Dnl80211", "-iwlan0", "-C", "/var/run/wpa_supplicant/"}, 0},
};

using CommandLine = DaemonCases<CommandLineCase>;

TEST_P(CommandLine, EndsTheDaemonWithoutASocket) {
    std::vector<std::string> argv{"wpa_supplicant"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    Finished run = run_to_exit(argv);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status << " " << run.err;
    EXPECT_EQ(GetParam().status, WEXITSTATUS(run.status)) << run.err;
    EXPECT_FALSE(exists(kCtrlDir));
}

INSTANTIATE_TEST_SUITE_P(Daemon, CommandLine, testing::ValuesIn(cases_here(kCommandLineCases)),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The control socket: a stale one is taken over, a live one is not.

TEST_F(Daemon, StaleSocketIsTakenOverAndALiveDaemonIsNot) {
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
    int err_fd = -1;
    spawn(with_command_line("wpa_supplicant"), &err_fd);
    // The path is there all along: wait for the daemon's own socket in its place.
    const double deadline = board::now() + board::kPatience;
    for (struct stat st{}; stat(kSocket.c_str(), &st) != 0 || st.st_ino == stale.st_ino;) {
        ASSERT_LT(board::now(), deadline) << "the stale socket file was not replaced";
        usleep(5000);
    }
    Client client;
    EXPECT_EQ("PONG\n", client.request("PING"));

    Finished second = run_to_exit(with_command_line("wpa_supplicant"));
    ASSERT_TRUE(WIFEXITED(second.status));
    EXPECT_EQ(255, WEXITSTATUS(second.status));
    EXPECT_EQ("PONG\n", client.request("PING")) << "the first daemon lost its socket";
}

// ---------------------------------------------------------------------------
// Ending: what attached clients are told, and what is left behind.

enum class Before { nothing, empty_directory, directory_with_a_file };

struct ExitCase {
    const char *name;
    Before before;
    int signal; // 0: the scenario ends it after two commands
    bool real = true;
};

const ExitCase kExitCases[] = {
    {"OnSigtermRemovesTheDirectoryItMade", Before::nothing, SIGTERM},
    {"OnSigtermRemovesAnEmptyDirectoryThatWasThere", Before::empty_directory, SIGTERM},
    {"OnSigintKeepsADirectoryWithAnotherFile", Before::directory_with_a_file, SIGINT},
    {"AfterTheScenariosCommandsRemovesAnEmptyDirectory", Before::empty_directory, 0, false},
    {"AfterTheScenariosCommandsKeepsADirectoryWithAnotherFile", Before::directory_with_a_file, 0,
     false},
};

using Exit = DaemonCases<ExitCase>;

TEST_P(Exit, TellsAttachedClientsAndRemovesTheSocket) {
    const ExitCase &c = GetParam();
    if (c.before != Before::nothing) {
        ASSERT_EQ(0, mkdir(kCtrlDir.c_str(), 0755));
    }
    if (c.before == Before::directory_with_a_file) {
        ASSERT_EQ(0, system(("touch " + kCtrlDir + "/other").c_str()));
    }
    pid_t pid = start_with({{"exit_after_commands", 3}});
    ASSERT_GT(pid, 0);
    Client attached, other;
    ASSERT_EQ("OK\n", attached.request("ATTACH"));
    EXPECT_EQ("PONG\n", other.request("PING"));
    if (c.signal != 0)
        kill(pid, c.signal);
    else
        EXPECT_EQ("PONG\n", other.request("PING")) << "the last command is still answered";
    int status = wait_exit(pid, board::kPatience);
    ASSERT_NE(-1, status) << "the daemon did not exit";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(exists(kSocket));
    EXPECT_EQ(c.before == Before::directory_with_a_file, exists(kCtrlDir));

    auto received = collect({&attached, &other}, 0.5);
    EXPECT_EQ((std::vector<std::string>{"<3>CTRL-EVENT-DSCP-POLICY clear_all",
                                        "<3>CTRL-EVENT-DSCP-POLICY clear_all",
                                        "<3>CTRL-EVENT-TERMINATING "}),
              texts(received[0]));
    EXPECT_EQ(std::vector<std::string>{}, texts(received[1])) << "a client not attached";
}

INSTANTIATE_TEST_SUITE_P(Daemon, Exit, testing::ValuesIn(cases_here(kExitCases)),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Attached clients that cannot take messages.

struct GoneCase {
    const char *name;
    bool remove_file;
    bool still_attached; // after one message it could not be sent
    bool real = true;
};

const GoneCase kGoneCases[] = {
    {"SocketFileGoneIsDetachedAtTheFirstFailedSend", true, false},
    {"ClosedSocketWithItsFileLeftStaysAttachedAfterOne", false, true},
};

using GoneClient = DaemonCases<GoneCase>;

TEST_P(GoneClient, IsDetachedAsTheRealDaemonDoes) {
    ASSERT_GT(board::start_daemon(), 0);
    Client commander, watcher, gone;
    for (const Client *client : {&watcher, &gone}) {
        ASSERT_EQ("OK\n", client->request("ATTACH"));
        ASSERT_EQ("OK\n", client->request("LEVEL 2"));
    }
    gone.close_socket(GetParam().remove_file);
    EXPECT_EQ("UNKNOWN COMMAND\n", commander.request("FIRST"));
    EXPECT_EQ(echo_of("FIRST"), watcher.receive(Client::kPatienceMs).value_or("<none>"));
    // A socket of the same name again: it gets what the daemon still sends there.
    gone.reopen();
    EXPECT_EQ("UNKNOWN COMMAND\n", commander.request("SECOND"));
    EXPECT_EQ(echo_of("SECOND"), watcher.receive(Client::kPatienceMs).value_or("<none>"));
    // What must come is waited for; what must not gets half a second.
    std::optional<std::string> after =
        gone.receive(GetParam().still_attached ? Client::kPatienceMs : 500);
    if (GetParam().still_attached) {
        EXPECT_EQ(echo_of("SECOND"), after.value_or("<none>"));
    } else {
        EXPECT_EQ(std::nullopt, after) << "still attached";
    }
}

INSTANTIATE_TEST_SUITE_P(Daemon, GoneClient, testing::ValuesIn(cases_here(kGoneCases)),
                         [](const auto &info) { return std::string(info.param.name); });

// A connected client (like the library's) that is attached and stops reading
// must not cost anyone else a reply; when it reads again it finds the newest.
TEST_F(Daemon, ClientThatStopsReadingHoldsUpNoReply) {
    ASSERT_GT(board::start_daemon(), 0);
    Client stuck(true, true), commander(true, true);
    ASSERT_EQ("OK\n", stuck.request("ATTACH"));
    ASSERT_EQ("OK\n", stuck.request("LEVEL 2"));
    const int commands = 2500;
    int answered = 0;
    while (answered < commands &&
           commander.request("N " + std::to_string(answered)) == "UNKNOWN COMMAND\n")
        ++answered;
    ASSERT_EQ(commands, answered) << "the first reply lost";

    // Read until the newest has come, however slowly the daemon sends.
    const std::string newest = echo_of("N " + std::to_string(commands - 1));
    std::vector<std::string> taken;
    while (taken.empty() || taken.back() != newest) {
        std::optional<std::string> message = stuck.receive(Client::kPatienceMs);
        if (!message)
            break;
        taken.push_back(*message);
    }
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(newest, taken.back());
    EXPECT_LT(taken.size(), static_cast<size_t>(commands)) << "none dropped";
    EXPECT_EQ("PONG\n", stuck.request("PING"));
}

} // namespace
