// Relative-time arithmetic for the request's send retry; internal to the
// supplicant interface.
#pragma once

#include "supplicant/wifi_interface.h"

static inline void os_reltime_sub(const struct os_reltime *a, const struct os_reltime *b,
                                  struct os_reltime *res) {
    res->sec = a->sec - b->sec;
    res->usec = a->usec - b->usec;
    if (res->usec < 0) {
        res->sec--;
        res->usec += 1000000;
    }
}

// Exactly timeout_secs has not expired yet.
[[nodiscard]] static inline bool os_reltime_expired(const struct os_reltime *now,
                                                    const struct os_reltime *ts,
                                                    os_time_t timeout_secs) {
    struct os_reltime age;
    os_reltime_sub(now, ts, &age);
    return age.sec > timeout_secs || (age.sec == timeout_secs && age.usec > 0);
}
