// tests/fuzz/fuzz_store.h: the store library started for a harness as the store server starts
// it (memory banks, threads, the program's identity, the object types, the library), a local
// store of a real pool in a temporary folder with a session on it, and a store server's
// configuration of one virtual server.
#pragma once
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "dunmere/lib/dun_config.h"
#include "dunmere/lib/dun_filter_registrar.h"
#include "dunmere/lib/dun_library.h"
#include "dunmere/lib/dun_misc.h"
#include "lib_trelmoor_c/errstack.h"
#include "lib_trelmoor_c/mem_thin.h"
#include "lib_trelmoor_c/miscsys.h"
#include "lib_trelmoor_c/rope.h"
#include "lib_trelmoor_c/trm_metrics.h"
#include "lib_trelmoor_c/trm_program.h"
#include "lib_trelmoor_c/trm_thread.h"
#include "lib_trelmoor_c/usebanks.h"
#include "libfilter/zeda_filter.h"
#include "tests/dunmere/lib/store_peer.h"
#include "tests/fuzz/fuzz_support.h"

namespace kestran_fuzz {

inline void start_store() {
    static bool started = false;
    if (started) return;
    started = true;
    // A reserve of the server's size: one of no bytes would look lost to the leak checker.
    if (!usebanks_initialise(0x10000, USEBANKS_UNLIMITED)) {
        // vm.max_map_count below what a bank asks for: start from a stand-in value.
        const char *path = "/tmp/kestran_fuzz_max_map_count";
        if (FILE *f = fopen(path, "w")) {
            fputs("65530\n", f);
            fclose(f);
        }
        mem_thin_set_max_map_count_file(path);
        if (!usebanks_initialise(0x10000, USEBANKS_UNLIMITED)) abort();
        mem_thin_set_max_map_count_file(nullptr);
    }
    es_initialise();
    // The pools' I/O adds to the process's timing metrics.
    trm_metrics_initialise();
    trm_thread_package_initialise();
    static trm_program_info_t identity;
    dun_param_fill(&identity);
    trm_program_set(&identity);
    ms_ignore_sigpipe();
    dun_register_object_types();
    // The store's data filters, as every program that serves the store has them.
    dun_filter_set_library(zeda_filter_register_all);
    if (errstack_t *error = dun_library_initialise()) {
        es_print(error);
        abort();
    }
}

[[noreturn]] inline void store_failed(errstack_t *error) {
    es_print(error);
    abort();
}

// A local store of a real pool in a temporary folder, opened, with a session. A harness keeps
// one for its run, as a server's connection keeps its session from one store to the next (a
// pool made and opened for each input would cost far more than the input).
struct LocalStore : store_peer::LocalStore {
    LocalStore() : store_peer::LocalStore("/fuzz/") {
        if (failure().empty()) return;
        fprintf(stderr, "the local store did not open: %s\n", failure().c_str());
        abort();
    }
};

// A configuration of one virtual server, "default", with the given "Security" value, every
// compression and any address.
inline dun_config_t *one_vserver_config(const char *security) {
    dun_config_t *config = dun_config_create_empty();
    dun_config_vserver_t *record = dun_config_vserver_create();
    record->id = rope_create("default");
    record->desc = rope_create("the fuzzed store");
    record->enabled_flag = 1;
    record->compression = rope_create("*");
    record->root_dir = rope_create("/fuzz/");
    record->timeout_ms = 60000;
    record->max_clients = DUN_CONFIG_UNLIMITED;
    if (errstack_t *error = dun_config_parse_security(security, &record->security_entries)) store_failed(error);
    record->next = config->vservers;
    config->vservers = record;
    return config;
}

}  // namespace kestran_fuzz
