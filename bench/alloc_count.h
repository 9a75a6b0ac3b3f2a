// bench/alloc_count.h: heap allocations of the whole process, for benchmarks that report
// allocations per call. A benchmark program that links bench/alloc_count.cpp has its
// malloc, calloc and realloc counted (free is passed through); the count never resets.
#pragma once

#include <cstdint>

namespace kestran::bench {

// Allocations made by the process so far; take the difference across the measured part.
uint64_t allocations();

}  // namespace kestran::bench
