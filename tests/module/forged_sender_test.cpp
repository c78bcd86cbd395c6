// Another local user aims forged replies and events at the library's client
// socket files in the window between their bind and their connect (the only
// time the kernel lets any sender but the daemon in), with the host's umask 0.
// The window is held open by this binary's connect, which sends the forgeries
// from a child running as nobody before it lets the real connect go on.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/support/board.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr char kForgedBssid[] = "02:66:66:66:66:66";

// What the daemon would say to a run that finds one 2.4 GHz access point: on
// the command connection (the first) the capability, SCAN and SCAN_RESULTS
// replies, on the event connection the ATTACH reply and the results event.
const std::vector<std::string> kForged[2] = {
    {"Mode[B] Channels: 1 2 3 4 5 6 7 8 9 10 11\n", "OK\n",
     std::string("bssid / frequency / signal level / flags / ssid\n") + kForgedBssid +
         "\t2412\t-30\t[ESS]\tforged\n"},
    {"OK\n", "<3>CTRL-EVENT-SCAN-RESULTS "},
};

struct Attempt {
    std::string path;
    mode_t mode = 0;    // of the socket file, as the sender found it
    int delivered = -1; // datagrams the sender got in, -1 when it could not run
};
std::vector<Attempt> attempts;

// Sends every forgery to `path` as nobody; the exit status is how many got in.
int forge_as_nobody(const char *path, const std::vector<std::string> &forged) {
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(100);
        }
        const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un to{};
        to.sun_family = AF_UNIX;
        memcpy(to.sun_path, path, strnlen(path, sizeof to.sun_path - 1));
        int in = 0;
        for (const std::string &datagram : forged) {
            if (sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof to) == static_cast<ssize_t>(datagram.size())) {
                ++in;
            }
        }
        _exit(in);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 100) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace

// The library's connect: a socket bound to one of its client socket files
// gets the forgeries first.
extern "C" int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    sockaddr_un local{};
    socklen_t local_len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) == 0 &&
        local.sun_family == AF_UNIX && strncmp(local.sun_path, "/tmp/wpa_ctrl_", 14) == 0) {
        Attempt a;
        a.path = local.sun_path;
        struct stat st {};
        if (stat(local.sun_path, &st) == 0) {
            a.mode = st.st_mode & 07777;
        }
        a.delivered = forge_as_nobody(local.sun_path, kForged[attempts.size() % 2]);
        attempts.push_back(a);
    }
    static const auto real = reinterpret_cast<int (*)(int, const struct sockaddr *, socklen_t)>(
        dlsym(RTLD_NEXT, "connect"));
    return real(fd, addr, len);
}

namespace {

TEST(ForgedSender, NothingReachesTheRunAndTheAirDecides) {
    board::use_scenario("empty_air");
    umask(0);
    char req[] = "AT+WIFITEST";
    char rsp[WIFI_AT_RSP_MIN] = {};
    int ret = 0;
    board::printed_by([&] { ret = testHalvicWifi(req, rsp); });

    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(attempts.size(), 2U) << "both connections are aimed at";
    for (size_t i = 0; i < attempts.size(); ++i) {
        const Attempt &a = attempts[i];
        EXPECT_EQ(a.path, "/tmp/wpa_ctrl_" + pid + "-" + std::to_string(i + 1));
        if (a.delivered < 0) {
            GTEST_SKIP() << "no other user to send as (a board without root)";
        }
        EXPECT_EQ(a.mode, 0600U) << a.path;
        EXPECT_EQ(a.delivered, 0) << a.path;
    }
    // The air is empty: no table, so no text and a failed band check.
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(wifinum, 0);
    EXPECT_EQ(std::string(rsp).find(kForgedBssid), std::string::npos) << rsp;
    for (const wifi_ap_t &ap : sAPs) {
        EXPECT_NE(std::string(reinterpret_cast<const char *>(ap.bssid)), kForgedBssid);
    }
    EXPECT_FALSE(wifi_is_started());
}

} // namespace
