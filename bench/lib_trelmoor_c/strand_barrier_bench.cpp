// Strand creations per second with small bodies (two lists, 1 KiB in all), the index committing
// each change and deferring its commits, in a directory under /tmp and one under /dev/shm:
// what ordering the heap's writes before each index commit costs a creation.
//   trelmoor_strand_barrier_bench [creations]
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "bench/lib_trelmoor_c/bench_start.h"
#include "lib_trelmoor_c/array.h"
#include "lib_trelmoor_c/bplustree.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/log.h"
#include "lib_trelmoor_c/trm_strand.h"
#include "lib_trelmoor_c/trm_thread.h"

namespace {

// A null error means success. A failure ends the program at once, so the temporary directory of
// the current run is then left behind.
void barrier_must(errstack_t *error, const char *what) {
    if (error != nullptr) {
        fprintf(stderr, "%s: %s\n", what, es_text(error, ES_LAYOUT_ONE_LINE));
        exit(1);
    }
}

// Creations per second into a fresh system under `root`.
double barrier_creates_per_second(const std::string &root, bool deferred, uint64_t count, log_t *log) {
    // mkdtemp writes the final name over the six X characters in place, so it needs the string's
    // own writable buffer. If it fails the function returns 0, which main prints as a rate of 0.
    std::string dir = root + "/strand_barrier.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        return 0;
    }
    const std::string base = dir + "/";
    uint64_t size = 0;
    // Creating the system and opening it are separate steps: the handle used below comes from the
    // open call. Both calls get the same base, name and key width.
    barrier_must(trm_strand_system_create(base.c_str(), nullptr, nullptr, "b", 16, 8, 4096, 512, 256, 16, nullptr,
                                          nullptr, log, &size),
                 "create system");
    trm_strand_system_t *system = nullptr;
    barrier_must(trm_strand_system_open(&system, base.c_str(), nullptr, "b", 16, "bench", 1024, 256, 512, 256, 16,
                                        nullptr, nullptr, log),
                 "open system");
    // The mode is set before the first creation, so it holds for the whole timed run.
    if (deferred) {
        bplustree_set_flush_mode(system->index, BPLUSTREE_FLUSH_DEFERRED);
    }
    const std::string body(1024, 'b'), user(8, 'u');
    array_t *blocks = array_create(sizeof(block_t));
    // The two lists are bytes 0 to 399 and 400 to 1023, 400 + 624 = 1024 in all. The blocks point
    // into `body`, which must therefore outlive the loop.
    for (size_t at : {size_t{0}, size_t{400}}) {
        block_t b;
        block_set(&b, const_cast<char *>(body.data()) + at, at == 0 ? 400 : 624);
        array_append(blocks, &b);
    }
    block_t u;
    block_set(&u, const_cast<char *>(user.data()), user.size());
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < count; ++i) {
        // Sixteen hex digits and the terminator; the key block below takes the sixteen digits
        // alone.
        char key[17];
        // Multiplying by an odd number modulo 2^64 maps different i to different keys, so no key
        // repeats. The keys do not come in rising order: i = 1 gives 9e3779b97f4a7c15 and i = 2
        // gives 3c6ef372fe94f82a.
        snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(i * 0x9E3779B97F4A7C15ull));
        block_t k;
        block_set(&k, key, 16);
        trm_strand_t *strand = nullptr;
        barrier_must(trm_strand_create(system, &k, &u, blocks, log, &strand), "create strand");
        trm_strand_close(strand);
    }
    // The flush is inside the timed part, so the deferred run also pays for index writes it has
    // put off.
    barrier_must(trm_strand_system_flush(system, true, log, &size), "flush");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    array_destroy(blocks);
    barrier_must(trm_strand_system_close(system, log, &size), "close");
    // rmdir removes an empty directory only, so the system is closed and its files are unlinked
    // first.
    for (const char *name : {"b_data.dat", "b_index.dat", "b_index_journal.dat"}) {
        unlink((base + name).c_str());
    }
    rmdir(dir.c_str());
    return count / seconds;
}

}  // namespace

int main(int argc, char **argv) {
    if (!trelmoor_bench::start_memory_bank()) return 1;
    es_initialise();
    file_initialise();
    trm_thread_package_initialise();
    log_t *log = log_create(nullptr, nullptr, nullptr);
    const uint64_t count = argc > 1 ? strtoull(argv[1], nullptr, 10) : 1000;
    for (const char *root : {"/tmp", "/dev/shm"}) {
        // A root that is missing or not writable is passed over, so the bench still runs where
        // there is no /dev/shm.
        if (access(root, W_OK) != 0) {
            continue;
        }
        for (bool deferred : {false, true}) {
            printf("%-8s index %-8s: %8.0f strand creates/s (%lu creations, 1 KiB in two lists)\n", root,
                   deferred ? "deferred" : "each", barrier_creates_per_second(root, deferred, count, log), count);
        }
    }
    log_destroy(log);
    return 0;
}
