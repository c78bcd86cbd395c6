// Measuring one call inside a process on the board: wall time, the CPU time
// of the process and of its waited-for children (the shell tools run through
// system()), and the heap allocations counted by the preloaded probe, each
// with the object that made it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "bench/perf/alloc_probe.h"

namespace perf {

struct Marks {
    double wall_ms;
    double self_cpu_ms;
    double children_cpu_ms;
    unsigned long allocs;
};

// The probe's state when it is preloaded, else null.
perf_probe_state *probe();

// Now, as the start or end of a measured span. Allocates nothing.
Marks mark();

// The span from `start` to `end` as a record: wall_ms, self_cpu_ms,
// children_cpu_ms and, with the probe, allocs and alloc_by (object file name
// -> sizes of its allocations, in order).
nlohmann::json span(const Marks &start, const Marks &end);

// Runs `call` and records its span and result ("ret").
template <typename Call> nlohmann::json measure(Call &&call) {
    const Marks start = mark();
    const auto ret = call();
    const Marks end = mark();
    nlohmann::json record = span(start, end);
    record["ret"] = ret;
    return record;
}

// Appends one record as a JSON line to `path`.
void append_line(const std::string &path, const nlohmann::json &record);

} // namespace perf
