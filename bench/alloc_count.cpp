// bench/alloc_count.cpp: this program's own allocator entry points over the C library's,
// each counting the call. Built as a shared library and preloaded (LD_PRELOAD), it counts
// the allocations of a program that does not link it, and of the libraries that program
// loads; the count is written to the file KESTRAN_ALLOC_COUNT_FILE names as the process ends.
#include "bench/alloc_count.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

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

namespace {

// Runs after the program's own destructors and those of the libraries it loaded later; it
// must not allocate.
__attribute__((destructor)) void write_count() {
    const char *path = std::getenv("KESTRAN_ALLOC_COUNT_FILE");
    if (path == nullptr || *path == '\0') return;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%llu\n",
                                static_cast<unsigned long long>(g_allocations.load(std::memory_order_relaxed)));
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, text, static_cast<size_t>(n)) != n) {
        // Nothing to tell: the benchmark reports a missing count.
    }
    ::close(fd);
}

}  // namespace

namespace kestran::bench {

uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace kestran::bench
