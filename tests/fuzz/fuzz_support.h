// What every fuzz target shares: the library's reports go nowhere, but are
// still formatted, so a report that reads outside its text is caught; and the
// system log is never flooded.
#pragma once

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace fuzz_support {

// Sends standard output to /dev/null; libFuzzer itself writes to stderr.
inline void silence_stdout() {
    fflush(stdout);
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        abort();
    }
    close(fd);
}

// Stands in for the C library's syslog: the library's sink must pass its text
// as an argument of a literal "%s", never as the format.
inline void checked_syslog(const char *fmt, va_list ap) {
    if (strcmp(fmt, "%s") != 0) {
        fprintf(stderr, "syslog called with format \"%s\"\n", fmt);
        abort();
    }
    const char *text = va_arg(ap, const char *);
    // A record is at most 1023 characters and its terminator.
    if (strnlen(text, 1024) == 1024) {
        fprintf(stderr, "system-log record longer than 1023 characters\n");
        abort();
    }
}

} // namespace fuzz_support

// The library's objects are linked into the fuzz target, so these take the
// place of the C library's for them.
extern "C" void syslog(int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fuzz_support::checked_syslog(fmt, ap);
    va_end(ap);
}

extern "C" void __syslog_chk(int, int, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fuzz_support::checked_syslog(fmt, ap);
    va_end(ap);
}
