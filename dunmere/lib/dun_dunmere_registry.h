// dunmere/lib/dun_dunmere_registry.h: the registry of the pools open in the process, with its
// low-memory hook. The library's start and stop (dun_library.h) start and stop it.
//
// The hook runs inside the foundation's memory module on whichever thread ran short of
// memory, without the registry's lock: the process-wide registry pointer and the started
// flag it reads are atomics, set only after everything they publish exists. On the client
// road no pool is ever registered and the hook answers that nothing was given back.
#pragma once
#include <atomic>
#include <stdbool.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct array array_t;
typedef struct trm_mutex trm_mutex_t;
typedef struct dun_dunmere dun_dunmere_t;

typedef struct dun_dunmere_registry {
    std::atomic<bool> started;   // also the library's started state
    array_t *pools;              // pool pointers; exists while started
    trm_mutex_t *mutex;          // "dunmere mutex", guards `pools`; exists while started
} dun_dunmere_registry_t;

void dun_dunmere_registry_init(dun_dunmere_registry_t *registry);
// Creates the mutex and the array, installs the low-memory hook and points the process-wide
// registry pointer here. A mutex that cannot be made is code 10009, the registry unstarted.
errstack_t *dun_dunmere_registry_start(dun_dunmere_registry_t *registry);
// Frees the mutex and the array and installs no memory handler; the pools are not the
// registry's.
void dun_dunmere_registry_stop(dun_dunmere_registry_t *registry);
void dun_dunmere_registry_finalise(dun_dunmere_registry_t *registry);
bool dun_dunmere_registry_is_started(const dun_dunmere_registry_t *registry);
void dun_dunmere_registry_check(const dun_dunmere_registry_t *registry);
// Adds an opened pool (no test for one already there). A full array asks the pool being added
// to give memory back and tries again; a pool that gives nothing back ends the process.
void dun_dunmere_registry_add(dun_dunmere_registry_t *registry, dun_dunmere_t *pool);
// Removes the pool's first entry; a pool not registered is a programming error.
void dun_dunmere_registry_remove(dun_dunmere_registry_t *registry, dun_dunmere_t *pool);
bool dun_dunmere_registry_contains(dun_dunmere_registry_t *registry, dun_dunmere_t *pool);
// The order of the release walk, for array_sort over pool pointers: by the index cycles held in
// the memory mode, then by those in the hybrid mode, ascending.
int dun_dunmere_registry_compare(const void *a, const void *b);
// Asks the open pools, the one holding the most index cycles in memory first, to give memory
// back, and stops at the first that does; true when one did.
bool dun_dunmere_registry_release_memory(dun_dunmere_registry_t *registry);
// The memory handler: what the started process-wide registry gave back, else false.
bool dun_dunmere_registry_low_memory_hook(void);
// The process-wide registry while it is started, else NULL: where pools opened in this
// process register.
dun_dunmere_registry_t *dun_dunmere_registry_current(void);
