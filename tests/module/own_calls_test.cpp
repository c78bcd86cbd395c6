// A host that defines os_sleep itself and exports it, as a program linked with
// -rdynamic does: the library's own pauses must still be the library's.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>

#include "module/wifi_vrek.h"
#include "supplicant/wifi_interface.h"
#include "tests/support/board.h"

namespace {

std::atomic<int> host_sleeps{0};

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

// The host's own os_sleep: it only counts, so a pause taken over by it is
// no pause at all.
extern "C" void os_sleep(os_time_t, os_time_t) {
    host_sleeps.fetch_add(1);
}

namespace {

// The name is the host's to everyone outside the library: a call from here
// reaches the host's definition, not the library's.
TEST(OwnCalls, HostDefinitionTakesTheHostsCalls) {
    host_sleeps = 0;
    os_sleep(5, 0);
    EXPECT_EQ(host_sleeps.load(), 1) << "the host's os_sleep is not the one its name binds to";
}

// wifi_open on a fresh board: 1 s after the raise, 1 s after the daemon's
// fork, 1 s before the connect, none of them through the host's os_sleep.
TEST(OwnCalls, OpenTakesItsPausesWithoutTheHost) {
    host_sleeps = 0;
    int ret = -1;
    const double start = monotonic();
    board::printed_by([&] { ret = wifi_open(); });
    const double took = monotonic() - start;
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(host_sleeps.load(), 0) << "the library's pauses went to the host's os_sleep";
    EXPECT_GE(took, 3.0);
    EXPECT_TRUE(wifi_is_started());
}

} // namespace
