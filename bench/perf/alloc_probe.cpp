// Preloaded (LD_PRELOAD) into a program under measurement. It counts heap
// allocations, remembering the size and caller of the latest ones, and when
// the program exits appends one JSON line to the file named by PERF_PROBE_OUT:
// the label PERF_PROBE_LABEL, the allocation count, the peak resident memory
// and the CPU time of the process and of its waited-for children. It takes the
// three variables out of the environment at load, so the programs it starts
// (shell tools, the daemon) run without it.
#include "bench/perf/alloc_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *ptr);

__attribute__((visibility("default"))) perf_probe_state perf_probe;
}

namespace {

char out_path[512];
char label[128];

void note(size_t size, const void *caller) {
    const unsigned long n = __atomic_fetch_add(&perf_probe.allocs, 1, __ATOMIC_RELAXED);
    perf_probe.ring[n % PERF_PROBE_RING] = {size, caller};
}

void copy_env(const char *name, char *to, size_t size) {
    if (const char *value = getenv(name)) {
        snprintf(to, size, "%s", value);
    }
    unsetenv(name);
}

__attribute__((constructor)) void probe_load() {
    copy_env("PERF_PROBE_OUT", out_path, sizeof out_path);
    copy_env("PERF_PROBE_LABEL", label, sizeof label);
    unsetenv("LD_PRELOAD");
}

long peak_rss_kib() {
    char status[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, status, sizeof status - 1);
    close(fd);
    if (got <= 0) {
        return -1;
    }
    status[got] = '\0';
    const char *hwm = strstr(status, "VmHWM:");
    return hwm == nullptr ? -1 : strtol(hwm + 6, nullptr, 10);
}

double cpu_ms(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3) +
           (static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
}

__attribute__((destructor)) void probe_exit() {
    if (out_path[0] == '\0') {
        return;
    }
    char line[768];
    const int n = snprintf(line, sizeof line,
                           "{\"label\": \"%s\", \"allocs\": %lu, \"peak_rss_kib\": %ld, "
                           "\"self_cpu_ms\": %.3f, \"children_cpu_ms\": %.3f}\n",
                           label, perf_probe.allocs, peak_rss_kib(), cpu_ms(RUSAGE_SELF),
                           cpu_ms(RUSAGE_CHILDREN));
    const int fd = open(out_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && n > 0) {
        [[maybe_unused]] const ssize_t w = write(fd, line, static_cast<size_t>(n));
        close(fd);
    }
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void *malloc(size_t size) {
    note(size, __builtin_return_address(0));
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void *calloc(size_t n, size_t size) {
    note(n * size, __builtin_return_address(0));
    return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void *realloc(void *ptr, size_t size) {
    note(size, __builtin_return_address(0));
    return __libc_realloc(ptr, size);
}

__attribute__((visibility("default"))) void *memalign(size_t alignment, size_t size) {
    note(size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void *aligned_alloc(size_t alignment, size_t size) {
    note(size, __builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void **out, size_t alignment,
                                                          size_t size) {
    note(size, __builtin_return_address(0));
    void *p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

__attribute__((visibility("default"))) void free(void *ptr) {
    if (ptr != nullptr) {
        __atomic_fetch_add(&perf_probe.frees, 1, __ATOMIC_RELAXED);
    }
    __libc_free(ptr);
}

} // extern "C"
