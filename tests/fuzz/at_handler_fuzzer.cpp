// The AT command's whole run on any daemon answers: any capability, SCAN and
// SCAN_RESULTS replies (refusals, FAIL-BUSY, text of any bytes and length),
// messages ahead of each reply and of the results event, a flag left by an
// earlier run, and a close whose command runs, fails or cannot be run. The
// radio is connected to a peer playing the daemon in a /run of this process's
// own, so the run finds it started and raises nothing. The response buffer
// holds the documented minimum and ends where an inaccessible page begins.
// Every result is checked: the answer, the text against what the show step
// encodes for the table the scan left, the band verdict, the commands the
// daemon got, and whether the radio stayed open.
#include <fuzzer/FuzzedDataProvider.h>

#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/fuzz/daemon_peer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr unsigned char fill = 0xa5;
constexpr size_t reply_kept = 4095; // the library's 4096-byte buffers, less the terminator
constexpr char down_command[] = "ifconfig wlan0 down";

void require(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "broken promise: %s\n", what);
        abort();
    }
}

int daemon_fd = -1;
sockaddr_un ctrl_addr{};
sockaddr_un monitor_addr{};
unsigned char *rsp = nullptr; // WIFI_AT_RSP_MIN bytes before a guard page

// What system() answers for the close's command; any other command breaks
// the promise that a started radio runs no tool on open.
int down_result = 0;

void send_to(const sockaddr_un &to, const std::string &d) {
    const ssize_t n = sendto(daemon_fd, d.data(), d.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr *>(&to), sizeof to);
    require(n == static_cast<ssize_t>(d.size()), "datagram queued whole");
}

std::string kept(const std::string &reply) {
    return reply.substr(0, std::min(reply.size(), reply_kept));
}

bool refused(const std::string &reply) {
    return kept(reply).compare(0, 4, "FAIL") == 0;
}

// A reply is any datagram that does not begin with "<".
std::string reply_text(FuzzedDataProvider &in, size_t max) {
    std::string r = in.ConsumeRandomLengthString(max);
    if (!r.empty() && r[0] == '<') {
        r[0] = 'x';
    }
    return r;
}

std::string pick(FuzzedDataProvider &in, const std::vector<std::string> &fixed, size_t max) {
    const size_t i = in.ConsumeIntegralInRange<size_t>(0, fixed.size());
    return i < fixed.size() ? fixed[i] : reply_text(in, max);
}

std::string results_reply(FuzzedDataProvider &in) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
        return pick(in, {"FAIL\n"}, 6000);
    }
    static const int32_t frequencies[] = {2412, 2400, 0, -5, 4000, 4001, 5180, INT32_MAX};
    std::string r = "bssid / frequency / signal level / flags / ssid\n";
    const int rows = in.ConsumeIntegralInRange<int>(0, 25);
    for (int i = 0; i < rows; ++i) {
        char bssid[32];
        snprintf(bssid, sizeof bssid, "02:00:00:00:%02x:00", i);
        const int32_t freq = in.ConsumeBool() ? frequencies[in.ConsumeIntegralInRange<size_t>(0, 7)]
                                              : in.ConsumeIntegral<int32_t>();
        r += (in.ConsumeBool() ? std::string(bssid) : in.ConsumeRandomLengthString(40)) + "\t" +
             std::to_string(freq) + "\t" + std::to_string(in.ConsumeIntegral<int32_t>()) +
             "\t[ESS]\t" + in.ConsumeRandomLengthString(40) + "\n";
    }
    return r;
}

// Up to `most` "<" messages of any text.
void queue_messages(FuzzedDataProvider &in, const sockaddr_un &to, int most) {
    const int n = in.ConsumeIntegralInRange<int>(0, most);
    for (int i = 0; i < n; ++i) {
        send_to(to, "<3>" + in.ConsumeRandomLengthString(5000));
    }
}

// The commands the daemon got since the last call, in order.
std::vector<std::string> commands_received() {
    std::vector<std::string> got;
    char buf[256];
    for (ssize_t n; (n = recv(daemon_fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
}

bool band_check_passes() {
    int g2 = 0;
    int g5 = 0;
    for (int i = 0; i < std::clamp(wifinum, 0, int{WIFI_MAX_APS}); ++i) {
        (sAPs[i].frequency > 4000 ? g5 : g2)++;
    }
    return g2 > 0 && (wifi5G_flag == 0 || g5 > 0);
}

bool connected = false;

} // namespace

// The library's objects are linked in, so this takes the C library's place
// for them: no tool is ever run.
extern "C" int system(const char *command) {
    require(command != nullptr && strcmp(command, down_command) == 0,
            "only the close's command is run");
    return down_result;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_support::silence_stdout();
    require(daemon_peer::private_run(), "a /run of our own");
    daemon_fd = daemon_peer::bind_daemon();
    require(daemon_fd >= 0, "the daemon's socket");
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t span = (WIFI_AT_RSP_MIN + page - 1) / page * page;
    auto *base = static_cast<unsigned char *>(
        mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    require(base != MAP_FAILED && mprotect(base + span, page, PROT_NONE) == 0, "guard page");
    rsp = base + span - WIFI_AT_RSP_MIN;
    // The client socket files are in the machine's /tmp: none stays behind.
    atexit(wifi_close_supplicant_connection);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (!connected) {
        require(daemon_peer::connect_library(daemon_fd, &ctrl_addr, &monitor_addr),
                "the library connects to the peer");
        commands_received(); // the ATTACH
        set_wifi_started(true);
        connected = true;
    }

    const int flag_before = in.ConsumeBool() ? 1 : 0;
    wifi5G_flag = flag_before;
    const std::string cap = pick(
        in,
        {"Mode[G] Channels: 1 2 3\nMode[A] Channels: 36 40\n", "Mode[G] Channels: 1\n", "FAIL\n"},
        300);
    const std::string scan = pick(in, {"OK\n", "FAIL-BUSY\n", "FAIL\n"}, 40);
    const std::string results = results_reply(in);
    static const int down_results[] = {0, 256, -1};
    down_result = down_results[in.ConsumeIntegralInRange<size_t>(0, 2)];

    for (const std::string *reply : {&cap, &scan, &results}) {
        queue_messages(in, ctrl_addr, 2);
        send_to(ctrl_addr, *reply);
    }
    queue_messages(in, monitor_addr, 4);
    send_to(monitor_addr, "<3>CTRL-EVENT-SCAN-RESULTS ");

    memset(rsp, fill, WIFI_AT_RSP_MIN);
    char req[] = "AT+WIFITEST";
    const int ret = testHalvicWifi(req, reinterpret_cast<char *>(rsp));

    const bool cap_set = !refused(cap) && strstr(kept(cap).c_str(), "Mode[A]") != nullptr;
    require(wifi5G_flag == (flag_before != 0 || cap_set ? 1 : 0), "flag from the capability");
    const bool scan_refused = refused(scan) && strncmp(kept(scan).c_str(), "FAIL-BUSY", 9) != 0;
    const bool scan_ok = !scan_refused && !refused(results);

    std::vector<std::string> want_commands = {"GET_CAPABILITY channels", "SCAN"};
    if (!scan_refused) {
        want_commands.emplace_back("SCAN_RESULTS");
    }
    require(commands_received() == want_commands, "the daemon got the run's commands");
    require(wifi_is_started() == (down_result < 0), "open exactly when the close failed");

    if (!scan_ok) {
        require(ret == -1, "a failed scan fails the run");
        for (size_t i = 0; i < WIFI_AT_RSP_MIN; ++i) {
            require(rsp[i] == fill, "nothing written after a failed scan");
        }
    } else {
        // What the show step encodes for the table the scan left.
        static char expected[WIFI_AT_RSP_MIN];
        memset(expected, 0, sizeof expected);
        const int text_len = wifi_show_result(WIFI_SHOW_AP_ALL_INFO, expected);
        const bool failed = text_len < 0 || !band_check_passes() || down_result < 0;
        require(ret == (failed ? -1 : text_len), "the text's length, or -1 for a failed step");
        const size_t written = text_len < 0 ? 1 : static_cast<size_t>(text_len) + 1;
        require(memcmp(rsp, expected, written) == 0, "the text as the show step encodes it");
        for (size_t i = written; i < WIFI_AT_RSP_MIN; ++i) {
            require(rsp[i] == fill, "nothing written past the text");
        }
    }

    // A failed close leaves the connections, with whatever is still queued:
    // close them, and connect afresh for the next input.
    if (wifi_is_started()) {
        down_result = 0;
        require(wifi_close() == 0 && !wifi_is_started(), "a later close works");
    }
    connected = false;
    return 0;
}
