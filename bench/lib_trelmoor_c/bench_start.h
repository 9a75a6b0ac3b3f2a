// bench/lib_trelmoor_c/bench_start.h: what every Trelmoor benchmark program does first -
// drop the library's syslog messages (writing them would be timed) and start the root
// memory bank the library allocates from - and the benchmark run itself.
#pragma once
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"

namespace trelmoor_bench {

// False, with the reason on standard error, when the memory bank cannot start.
inline bool start_memory_bank() {
    static mem_bank_t bank;
    low_syslog_set_sink([](const char *, int, const char *) {});
    if (!mem_thin_bank_initialise(&bank, "Base")) {
        fprintf(stderr, "cannot start the memory bank (vm.max_map_count below 63000?)\n");
        return false;
    }
    return true;
}

// A new directory /tmp/<prefix>.XXXXXX; "" (with the reason on standard error) when it cannot be made.
inline std::string make_temp_dir(const char *prefix) {
    std::string path = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        fprintf(stderr, "cannot make a directory under /tmp\n");
        return "";
    }
    return path;
}

// Runs the benchmarks the command line selects.
inline void run_benchmarks(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

}  // namespace trelmoor_bench
