// The one message sink of the library. Every message goes first to the system
// log at debug level with the "MORVE:" prefix, then to standard output without
// it. wifi_report() takes a literal format, so the compiler checks every
// message against its arguments; outside text is only ever an argument.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

// Static on purpose: each source file of the library has its own copy.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[gnu::format(printf, 1, 2), maybe_unused]] static int _syslog_(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslog(LOG_DEBUG, "%s", buf);
    return 0;
}

#define wifi_report(fmt, ...)                                                                      \
    do {                                                                                           \
        _syslog_("%s" fmt, "MORVE:", ##__VA_ARGS__);                                               \
        printf(fmt, ##__VA_ARGS__);                                                                \
    } while (0)
