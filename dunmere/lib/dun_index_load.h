// dunmere/lib/dun_index_load.h: loading every cycle of an opened blocklet index into its cycle
// cache entry with "index_load" threads, which take the next cycle from a shared counter, one
// cycle at a time each. The thread count is the key/value parameter
// "blocklet_index.load_threads" (default 4 x IndexFileCount).
#pragma once
#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct os os_t;
typedef struct trm_observe trm_observe_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_index dun_index_t;

enum : uint64_t {
    DUN_INDEX_LOAD_STACK_SIZE = 524288,
    DUN_INDEX_LOAD_THREADS_PER_FILE = 4,
};

// Returns at once when the index is loaded. Otherwise loads every cycle and marks the index
// loaded; on failure returns the error of the lowest-numbered thread that failed (the others
// go on with the remaining cycles first) and the index stays unloaded. 50010 when a thread
// cannot be started.
errstack_t *dun_index_load(dun_index_t *index, log_t *log, trm_observe_t *parent, const dun_settings_t *settings);

// The help text of the "blocklet_index" parameter section; registered with the key/value
// parameters' documentation when the library is loaded.
void dun_index_load_help(os_t *stream);
