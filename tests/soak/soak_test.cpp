// Open, scan, show and close, over and over in one process (through the
// module's operations and through diagnostic frames in turn), while the daemon
// is killed and restarted now and then, once in the middle of a scan.
// Afterwards the process holds the descriptors and the heap it held before,
// and /tmp holds no client socket file. MERROW_SOAK_CYCLES sets the number of
// cycles (scripts/soak.sh runs 1000).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/support/board.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SOAK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SOAK_ASAN 1
#endif
#ifdef SOAK_ASAN
// The sanitizer allocator's count, declared here: GCC ships no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

constexpr int kDefaultCycles = 24;
// Every this many cycles the daemon dies while the connections are open.
constexpr int kKillEvery = 5;

size_t heap_in_use() {
#ifdef SOAK_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

int open_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n;
}

int client_files_in_tmp() {
    DIR *d = opendir("/tmp");
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (const dirent *e = readdir(d)) {
        n += strncmp(e->d_name, "wpa_ctrl_", 9) == 0 ? 1 : 0;
    }
    closedir(d);
    return n;
}

void stop_daemon(int pid, int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
}

// One diagnostic frame for a command byte: its result byte and data length.
struct Answer {
    int result;
    int data;
};
Answer frame(unsigned char command) {
    char req[11] = {0x7e, 1, 0, 0, 0, 8, 0, 0x38, 0x10, static_cast<char>(command), 0x7e};
    char rsp[2100];
    const int n = testWIFI(req, sizeof req, rsp, sizeof rsp);
    return n < 10 ? Answer{-1, -1} : Answer{rsp[8], n - 10};
}

// One good cycle: every step succeeds and shows the scenario's 4 entries.
// Odd cycles go through the module's operations, even ones through frames.
void good_cycle(int cycle) {
    if (cycle % 2 == 0) {
        for (const unsigned char command : {WIFI_OPEN, WIFI_SCAN_AP}) {
            const Answer a = frame(command);
            ASSERT_EQ(a.result, 0) << "cycle " << cycle << ", command " << int{command};
        }
        EXPECT_EQ(wifinum, 4) << "cycle " << cycle;
        EXPECT_EQ(frame(WIFI_SHOW_AP_BSSID_RSSI).data, 40) << "cycle " << cycle;
        EXPECT_GT(frame(WIFI_SHOW_AP_ALL_INFO).data, 0) << "cycle " << cycle;
        EXPECT_EQ(frame(WIFI_AP_TYPE_CHECK).result, 0) << "cycle " << cycle;
        ASSERT_EQ(frame(WIFI_CLOSE).result, 0) << "cycle " << cycle;
        return;
    }
    char buf[2048];
    ASSERT_EQ(wifi_open(), 0) << "cycle " << cycle;
    ASSERT_EQ(wifi_scanAP(), 0) << "cycle " << cycle;
    EXPECT_EQ(wifinum, 4) << "cycle " << cycle;
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(wifi_show_result(WIFI_SHOW_AP_BSSID_RSSI, buf), 40) << "cycle " << cycle;
    memset(buf, 0, sizeof buf);
    EXPECT_GT(wifi_show_result(WIFI_SHOW_AP_ALL_INFO, buf), 0) << "cycle " << cycle;
    EXPECT_EQ(wifi_ap_type_check(), 0) << "cycle " << cycle;
    ASSERT_EQ(wifi_close(), 0) << "cycle " << cycle;
}

// The daemon dies with the connections open: the scan fails, close still
// works, and a new daemon serves the next cycle.
int killed_while_open(int cycle, int pid) {
    EXPECT_EQ(wifi_open(), 0) << "cycle " << cycle;
    stop_daemon(pid, cycle % 2 == 0 ? SIGTERM : SIGKILL);
    EXPECT_LT(wifi_scanAP(), 0) << "cycle " << cycle;
    EXPECT_EQ(wifi_close(), 0) << "cycle " << cycle;
    return board::start_daemon();
}

// The daemon is killed a second into a scan that would take four: the wait
// ends with -3, and close and the next cycle still work.
int killed_mid_scan(int cycle, int pid, const std::string &slow) {
    stop_daemon(pid, SIGTERM);
    board::use_scenario(slow);
    pid = board::start_daemon();
    EXPECT_EQ(wifi_open(), 0) << "cycle " << cycle;
    const pid_t killer = fork();
    if (killer == 0) {
        sleep(1);
        kill(pid, SIGKILL);
        _exit(0);
    }
    EXPECT_EQ(wifi_scanAP(), -3) << "cycle " << cycle;
    int status = 0;
    waitpid(killer, &status, 0);
    waitpid(pid, &status, 0);
    EXPECT_EQ(wifi_close(), 0) << "cycle " << cycle;
    board::use_scenario("dual_band");
    return board::start_daemon();
}

TEST(Soak, CyclesLeaveNoDescriptorFileOrHeapBehind) {
    const char *env = getenv("MERROW_SOAK_CYCLES");
    const int cycles = env != nullptr ? atoi(env) : kDefaultCycles;
    ASSERT_GE(cycles, kKillEvery * 2) << "too few cycles to kill the daemon";

    // The system-log connection opens with the first report; open it now.
    openlog(nullptr, LOG_NDELAY, LOG_USER);
    // Both scenario names are set once before the count: the C library keeps
    // every value the environment has held, and reuses it.
    board::use_scenario(nlohmann::json{{"results_delay_ms", 4000}});
    const std::string slow = getenv("WPA_STANDIN_SCENARIO");
    board::use_scenario("dual_band");
    int pid = board::start_daemon();

    // Reports go nowhere: a thousand cycles print megabytes.
    fflush(stdout);
    const int saved_stdout = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);

    // A first cycle takes what is allocated once (stdio buffers and the like).
    good_cycle(0);
    const int fds_before = open_descriptors();
    const size_t heap_before = heap_in_use();

    int kills = 0;
    for (int cycle = 1; cycle <= cycles && !HasFatalFailure(); ++cycle) {
        if (cycle == cycles / 2) {
            pid = killed_mid_scan(cycle, pid, slow);
            ++kills;
        } else if (cycle % kKillEvery == 0) {
            pid = killed_while_open(cycle, pid);
            ++kills;
        } else {
            good_cycle(cycle);
        }
    }
    // One more good cycle after the last kill.
    good_cycle(cycles + 1);
    stop_daemon(pid, SIGTERM);

    const int fds_after = open_descriptors();
    const size_t heap_after = heap_in_use();
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);

    EXPECT_EQ(fds_after, fds_before);
    EXPECT_EQ(client_files_in_tmp(), 0);
    EXPECT_LE(heap_after, heap_before) << "heap grew by " << heap_after - heap_before << " bytes";
    printf("soak: %d cycles, %d daemon kills; descriptors %d -> %d, heap %zu -> %zu bytes\n",
           cycles + 1, kills, fds_before, fds_after, heap_before, heap_after);
}

} // namespace
