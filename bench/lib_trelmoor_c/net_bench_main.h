// bench/lib_trelmoor_c/net_bench_main.h: the start of the benchmark programs that run client
// and server connections over loopback: a root memory bank, the error-stack pool and the TLS
// library, the library's syslog messages dropped and SIGPIPE ignored.
#pragma once
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdio.h>

#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/low/low_log.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/trm_secure_socket.h"

inline int net_bench_main(int argc, char **argv) {
    static mem_bank_t bank;
    low_syslog_set_sink([](const char *, int, const char *) {});
    signal(SIGPIPE, SIG_IGN);
    if (!mem_thin_bank_initialise(&bank, "Base")) {
        fprintf(stderr, "cannot start the memory bank (vm.max_map_count below 63000?)\n");
        return 1;
    }
    es_initialise();
    trm_secure_socket_initialise();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    trm_secure_socket_finalise();
    es_finalise();
    return 0;
}
