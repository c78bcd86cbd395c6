// The relative clock and the sleep of the request's send retry.
#include "supplicant/os_time.h"

#include <time.h>
#include <unistd.h>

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

void os_sleep(os_time_t sec, os_time_t usec) {
    if (sec != 0) {
        sleep(static_cast<unsigned int>(sec));
    }
    if (usec != 0) {
        usleep(static_cast<useconds_t>(usec));
    }
}
