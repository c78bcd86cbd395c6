// What the allocation probe (alloc_probe.cpp, preloaded) shares with a program
// that looks it up by name: counters and the most recent allocations, so a
// program can count the allocations of one call and tell who made them.
#pragma once

#include <stddef.h>

struct perf_probe_alloc {
    size_t size;
    const void *caller; // return address of the allocating call
};

enum { PERF_PROBE_RING = 256 };

struct perf_probe_state {
    unsigned long allocs; // malloc, calloc, realloc, memalign and friends
    unsigned long frees;
    perf_probe_alloc ring[PERF_PROBE_RING]; // allocation n at ring[n % PERF_PROBE_RING]
};

// The name the probe exports its state under.
#define PERF_PROBE_STATE "perf_probe"
