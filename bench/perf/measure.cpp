/*
 * Takes snapshots of the clocks and the probe's allocation counter, and turns two of them into a
 * JSON record of the differences. The counter is copied by mark(), but the ring is read live by
 * span(), so span() belongs right after the end mark, before later allocations overwrite the
 * entries.
 */
#include "bench/perf/measure.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>

#include <fstream>
#include <map>
#include <vector>

namespace perf {

namespace {

double ms(const timeval &tv) {
    return (static_cast<double>(tv.tv_sec) * 1e3) + (static_cast<double>(tv.tv_usec) / 1e3);
}

double cpu_ms(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Names the loaded object that contains an address, without its directory, or "?" if the address
// belongs to none.
std::string object_of(const void *address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return "?";
    }
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

perf_probe_state *probe() {
    // Looked up once; a null result is kept as well.
    static auto *state = static_cast<perf_probe_state *>(dlsym(RTLD_DEFAULT, PERF_PROBE_STATE));
    return state;
}

Marks mark() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Without the probe the count is 0 here, and span() leaves allocations out of the record.
    const perf_probe_state *p = probe();
    return {(static_cast<double>(now.tv_sec) * 1e3) + (static_cast<double>(now.tv_nsec) / 1e6),
            cpu_ms(RUSAGE_SELF), cpu_ms(RUSAGE_CHILDREN), p == nullptr ? 0 : p->allocs};
}

nlohmann::json span(const Marks &start, const Marks &end) {
    nlohmann::json record = {{"wall_ms", end.wall_ms - start.wall_ms},
                             {"self_cpu_ms", end.self_cpu_ms - start.self_cpu_ms},
                             {"children_cpu_ms", end.children_cpu_ms - start.children_cpu_ms}};
    const perf_probe_state *p = probe();
    if (p == nullptr) {
        return record;
    }
    record["allocs"] = end.allocs - start.allocs;
    std::map<std::string, std::vector<size_t>> by_object;
    // Older entries than the ring holds are counted but not attributed.
    const unsigned long first =
        end.allocs - start.allocs > PERF_PROBE_RING ? end.allocs - PERF_PROBE_RING : start.allocs;
    // From 100 to 400 there are 300 allocations, more than the 256 slots, so this walks 144 to
    // 399.
    for (unsigned long n = first; n < end.allocs; ++n) {
        const perf_probe_alloc &a = p->ring[n % PERF_PROBE_RING];
        by_object[object_of(a.caller)].push_back(a.size);
    }
    record["alloc_by"] = by_object;
    return record;
}

void append_line(const std::string &path, const nlohmann::json &record) {
    std::ofstream out(path, std::ios::app);
    out << record.dump() << '\n';
}

} // namespace perf
