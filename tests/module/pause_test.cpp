// The library's pauses under a host whose signal handler runs every 100 ms:
// each pause lasts at least its length. No call is interposed here, so the
// library's own sleeps meet the signals.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/support/board.h"

namespace {

std::atomic<int> handled{0};

void count_signal(int) {
    handled.fetch_add(1);
}

// SIGUSR1 with a restarting handler, from a timer every 100 ms, for the
// life of the object.
class SignalStorm {
  public:
    SignalStorm() {
        struct sigaction act {};
        act.sa_handler = count_signal;
        act.sa_flags = SA_RESTART;
        sigemptyset(&act.sa_mask);
        EXPECT_EQ(sigaction(SIGUSR1, &act, nullptr), 0);
        struct sigevent ev {};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGUSR1;
        EXPECT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer_), 0);
        const struct itimerspec every = {{0, 100000000}, {0, 100000000}};
        EXPECT_EQ(timer_settime(timer_, 0, &every, nullptr), 0);
    }
    ~SignalStorm() { timer_delete(timer_); }
    SignalStorm(const SignalStorm &) = delete;
    SignalStorm &operator=(const SignalStorm &) = delete;

  private:
    timer_t timer_{};
};

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<board::ToolRun> raises() {
    std::vector<board::ToolRun> found;
    for (const board::ToolRun &r : board::tool_runs()) {
        if (r.tool == "ifconfig" && r.args == "wlan0 up") {
            found.push_back(r);
        }
    }
    return found;
}

// wifi_open on a fresh board, wlan0 up at the third attempt: two retry pauses
// of 0.5 s, 1 s before the daemon start, 1 s after its fork, 1 s before the
// connect.
TEST(PauseUnderSignals, OpenTakesEveryPause) {
    ASSERT_EQ(setenv("BOARD_IFCONFIG_FAIL_UP", "2", 1), 0);
    const int before_signals = handled.load();
    double took = 0;
    int ret = 0;
    {
        SignalStorm storm;
        const double start = monotonic();
        board::printed_by([&] { ret = wifi_open(); });
        took = monotonic() - start;
    }
    EXPECT_EQ(ret, 0);
    EXPECT_GE(handled.load() - before_signals, 10) << "the signals did not come";
    EXPECT_GE(took, 0.5 + 0.5 + 1.0 + 1.0 + 1.0);

    const std::vector<board::ToolRun> up = raises();
    ASSERT_EQ(up.size(), 3U);
    EXPECT_GE(up[2].time - up[1].time, 0.5) << "the first retry's pause";
    std::vector<board::DaemonEvent> starts;
    for (const board::DaemonEvent &e : board::daemon_events()) {
        if (e.event == "start") {
            starts.push_back(e);
        }
    }
    ASSERT_EQ(starts.size(), 1U);
    EXPECT_GE(starts[0].time - up[2].time, 0.5 + 1.0) << "the last retry's pause, then 1 s";
    EXPECT_TRUE(wifi_is_started());
}

struct PauseCase {
    const char *name;
    os_time_t sec;
    os_time_t usec;
    double at_least;
};

[[maybe_unused]] void PrintTo(const PauseCase &c, std::ostream *os) {
    *os << c.name;
}

class PauseLength : public testing::TestWithParam<PauseCase> {};

TEST_P(PauseLength, LastsAtLeastItsLengthUnderSignals) {
    const PauseCase &c = GetParam();
    const int before_signals = handled.load();
    SignalStorm storm;
    const double start = monotonic();
    os_sleep(c.sec, c.usec);
    const double took = monotonic() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_GE(handled.load() - before_signals, 2) << "the signals did not come";
}

const PauseCase pause_cases[] = {
    {"Seconds", 1, 0, 1.0},
    {"Microseconds", 0, 500000, 0.5},
    {"SecondsThenMicroseconds", 1, 300000, 1.3},
    {"MicrosecondsOfAWholeSecond", 0, 1000000, 1.0},
};

INSTANTIATE_TEST_SUITE_P(, PauseLength, testing::ValuesIn(pause_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A pause longer than the clock can count is still a pause: the child that
// takes it is sleeping after signals it handles, until the test ends it.
class HugePause : public testing::TestWithParam<PauseCase> {};

TEST_P(HugePause, StillSleepingAfterSignals) {
    const PauseCase &c = GetParam();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction act {};
        act.sa_handler = count_signal;
        sigemptyset(&act.sa_mask);
        sigaction(SIGUSR1, &act, nullptr);
        os_sleep(c.sec, c.usec);
        _exit(0);
    }
    struct timespec gap = {0, 200000000};
    for (int i = 0; i < 5; ++i) {
        nanosleep(&gap, nullptr);
        EXPECT_EQ(kill(child, SIGUSR1), 0);
    }
    nanosleep(&gap, nullptr);
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    EXPECT_EQ(ended, 0) << "the pause ended, status " << status;
    if (ended == 0) {
        kill(child, SIGKILL);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
}

const PauseCase huge_cases[] = {
    {"LongestSeconds", LLONG_MAX, 0, 0.0},
    {"LongestSecondsAndMicroseconds", LLONG_MAX, 999999, 0.0},
    {"LongestMicroseconds", 0, LLONG_MAX, 0.0},
};

INSTANTIATE_TEST_SUITE_P(, HugePause, testing::ValuesIn(huge_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
