// Heap use of the daemon link, counted by this program's own allocator: the
// connect allocates its 30-byte path and the two connection records and
// nothing else, and the search for a running daemon allocates nothing.
#include "supplicant/wifi_interface.h"
#include "tests/support/board.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace {

// Sizes of the allocations made while counting; fixed storage, since the
// allocator cannot allocate.
struct Counter {
    bool on = false;
    size_t sizes[64] = {};
    size_t allocs = 0;
    size_t frees = 0;
} counter;

void note(size_t size) {
    if (counter.on) {
        if (counter.allocs < std::size(counter.sizes)) {
            counter.sizes[counter.allocs] = size;
        }
        ++counter.allocs;
    }
}

struct Counted {
    std::vector<size_t> sizes;
    size_t frees;
};

template <typename Fn> Counted count(Fn &&fn) {
    counter = Counter{};
    counter.on = true;
    fn();
    counter.on = false;
    const size_t kept = std::min(counter.allocs, std::size(counter.sizes));
    return {std::vector<size_t>(counter.sizes, counter.sizes + kept), counter.frees};
}

class Heap : public ::testing::Test {
  protected:
    void SetUp() override {
        board::start_daemon();
        // The C library sets up standard output and the log's time zone on the
        // first message; that is not the link's doing.
        set_wifi_started(false);
    }
};

TEST_F(Heap, SearchForARunningDaemonAllocatesNothing) {
    int ret = -1;
    const Counted c = count([&] { ret = wifi_start_supplicant(); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(c.sizes, std::vector<size_t>{});
}

TEST_F(Heap, ConnectAllocatesThePathAndTwoRecordsAndCloseFreesThem) {
    int ret = -1;
    const Counted open = count([&] { ret = wifi_connect_to_supplicant(); });
    ASSERT_EQ(ret, 0);
    const std::vector<size_t> expected = {30, sizeof(struct wpa_ctrl), sizeof(struct wpa_ctrl)};
    EXPECT_EQ(open.sizes, expected);
    EXPECT_EQ(open.frees, 1U) << "the path is freed in the same call";

    const Counted close = count([] { wifi_close_supplicant_connection(); });
    EXPECT_EQ(close.sizes, std::vector<size_t>{});
    EXPECT_EQ(close.frees, 2U);
}

} // namespace

extern "C" {

void *malloc(size_t size) {
    note(size);
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size) {
    note(n * size);
    return __libc_calloc(n, size);
}
void *realloc(void *ptr, size_t size) {
    note(size);
    return __libc_realloc(ptr, size);
}
void free(void *ptr) {
    if (counter.on && ptr != nullptr) {
        ++counter.frees;
    }
    __libc_free(ptr);
}

} // extern "C"
