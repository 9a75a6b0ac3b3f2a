// bench/dunmere/engine_bench.h: what a benchmark that links the store engine directly starts
// before its first call - the memory banks' accounting, threads, error stacks, files, metrics,
// key/value parameters, the store's identity and its object types - as the store client API
// does it for a real program.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "dunmere/lib/dun_misc.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/file.h"
#include "lib_trelmoor_c/trm_kvparam.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"

inline void dun_bench_start() {
    usebanks_initialise(0, USEBANKS_UNLIMITED);
    trm_thread_package_initialise();
    es_initialise();
    file_initialise();
    trm_metrics_initialise();
    trm_kvparam_initialise();
    static trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    dun_register_object_types();
}

// Where a benchmark puts its files: the first argument, else $TMPDIR, else /tmp.
inline std::string dun_bench_base_directory(int argc, char **argv) {
    if (argc > 1) return argv[1];
    const char *tmp = getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// Ends the benchmark with the error's text when a call failed.
inline void dun_bench_check(errstack_t *error, const char *what) {
    if (error == nullptr) return;
    fprintf(stderr, "%s failed: %s\n", what, es_text(error, ES_LAYOUT_LINES));
    exit(1);
}
