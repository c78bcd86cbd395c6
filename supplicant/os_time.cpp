// The relative clock, and the pauses of the library: the send retry's, the
// radio's and the daemon start's.
#include "supplicant/os_time.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <limits>

int os_get_reltime(struct os_reltime *t) {
    // Boot time counts suspended time too; kernels without it get the
    // monotonic clock, for good after the first failure.
    static clockid_t clock_id = CLOCK_BOOTTIME;
    struct timespec ts;
    for (;;) {
        if (clock_gettime(clock_id, &ts) == 0) {
            t->sec = ts.tv_sec;
            t->usec = ts.tv_nsec / 1000;
            return 0;
        }
        if (clock_id != CLOCK_BOOTTIME) {
            return -1;
        }
        clock_id = CLOCK_MONOTONIC;
    }
}

namespace {

// A monotonic deadline `sec` seconds and `nsec` nanoseconds (below one
// second) from now; one past the clock's range is its end.
struct timespec deadline_in(time_t sec, long nsec) {
    struct timespec at = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &at);
    const long carry = (at.tv_nsec + nsec) / 1000000000L;
    const long nsec_at = (at.tv_nsec + nsec) % 1000000000L;
    time_t sec_at = 0;
    if (__builtin_add_overflow(at.tv_sec, sec, &sec_at) ||
        __builtin_add_overflow(sec_at, carry, &sec_at)) {
        return {std::numeric_limits<time_t>::max(), 999999999L};
    }
    return {sec_at, nsec_at};
}

// sleep and usleep end at the first signal the host handles; the pause the
// caller asked for is slept out to its deadline.
void sleep_until(const struct timespec &deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace

void os_sleep(os_time_t sec, os_time_t usec) {
    if (sec > 0) {
        const struct timespec deadline = deadline_in(static_cast<time_t>(sec), 0);
        sleep(static_cast<unsigned int>(sec));
        sleep_until(deadline);
    }
    if (usec > 0) {
        const struct timespec deadline =
            deadline_in(static_cast<time_t>(usec / 1000000), (usec % 1000000) * 1000L);
        usleep(static_cast<useconds_t>(usec));
        sleep_until(deadline);
    }
}
