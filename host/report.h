// The one message sink of the library. Every message goes first to the system
// log at debug level with the "MORVE:" prefix, then to standard output without
// it. wifi_report() takes a literal format, so the compiler checks every
// message against its arguments; outside text is only ever an argument.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

// Static on purpose: each source file of the library has its own copy.
// Formats the record into `buf` and sends it; returns what vsnprintf gave, so
// the caller can tell a whole record from one cut to the buffer.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[gnu::format(printf, 2, 3), maybe_unused]] static int _syslog_(char (&buf)[1024], const char *fmt,
                                                                ...) {
    va_list ap;
    va_start(ap, fmt);
    const int len = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslog(LOG_DEBUG, "%s", buf);
    return len;
}

// The message is formatted once: standard output gets the record's text after
// the prefix, and only a record cut to its buffer is formatted again, whole.
#define wifi_report(fmt, ...)                                                                      \
    do {                                                                                           \
        char wifi_report_record_[1024];                                                            \
        const int wifi_report_len_ =                                                               \
            _syslog_(wifi_report_record_, "%s" fmt, "MORVE:", ##__VA_ARGS__);                      \
        if (wifi_report_len_ >= 0 &&                                                               \
            static_cast<size_t>(wifi_report_len_) < sizeof wifi_report_record_) {                  \
            fputs(wifi_report_record_ + (sizeof "MORVE:" - 1), stdout);                            \
        } else {                                                                                   \
            printf(fmt, ##__VA_ARGS__);                                                            \
        }                                                                                          \
    } while (0)
