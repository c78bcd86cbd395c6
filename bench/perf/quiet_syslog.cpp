// Linked into perf_micro_quiet only: a system log that takes each record and
// does nothing with it, so the micro-benchmarks show the library's own work
// (formatting every message included) without the cost of the log transport.
#include <syslog.h>

extern "C" void syslog(int priority, const char *format, ...) {
    (void)priority;
    (void)format;
}
