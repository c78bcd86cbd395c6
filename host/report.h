// The one message sink of the library. Every message goes first to the system
// log at debug level with the "MORVE:" prefix, then to standard output without
// it. wifi_report() takes a literal format, so the compiler checks every
// message against its arguments; outside text is only ever an argument.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

// Static on purpose: each source file of the library has its own copy.
// `fmt` is "%s" and the message's format; the first argument is the prefix.
// The message is formatted once: standard output gets the record's text after
// the prefix, and only a record cut to its buffer is formatted again, whole.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
[[gnu::format(printf, 1, 2), maybe_unused]] static int _syslog_(const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    const int len = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslog(LOG_DEBUG, "%s", buf);

    const char *prefix = va_arg(again, const char *);
    if (len >= 0 && static_cast<size_t>(len) < sizeof buf) {
        fputs(buf + strlen(prefix), stdout);
    } else {
        vprintf(fmt + 2, again); // the message's own format, after the "%s"
    }
    va_end(again);
    return 0;
}

#define wifi_report(fmt, ...) _syslog_("%s" fmt, "MORVE:", ##__VA_ARGS__)
