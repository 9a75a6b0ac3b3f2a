// bench/alloc_count.cpp: this program's own allocator entry points over the C library's,
// each counting the call.
#include "bench/alloc_count.h"

#include <atomic>
#include <cstddef>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace {
std::atomic<uint64_t> g_allocations{0};
}

extern "C" void *malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *pointer, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
extern "C" void free(void *pointer) { __libc_free(pointer); }

namespace kestran::bench {

uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace kestran::bench
