// dunmere/lib/dun_dunmere_close.h: the close of an open pool. Each part is shut down only if
// the pool has it; the record itself stays until dun_dunmere_destroy.
#pragma once
#include <stdbool.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_dunmere dun_dunmere_t;

// Takes the pool out of the registry (first, so that no low-memory walk reaches what is torn
// down), joins the background thread, stops the work queue, tears the objects down, writes the
// states (with `save`), releases and deletes the lock file (after the states, so that a crash
// before they are written still shows as an unclean shutdown) and writes the statistics. Every step runs; the first error of the cluster cache, the master
// journal and index, the lock file, the states and the statistics is kept and gets "Error
// closing the Dunmere.".
errstack_t *dun_dunmere_close(dun_dunmere_t *pool, bool save, log_t *log);

// A pool open in this process, by the identity of its root directory. The lock file's lock
// excludes other processes only: a second open in this process would get it again, and the
// close of either descriptor would drop it for both. So the open claims the root first: code
// 10019, as for a pool another process holds, when a record of this process has it; the
// close gives the claim up last. A release of a record that holds no claim does nothing.
errstack_t *dun_dunmere_claim_root(dun_dunmere_t *pool);
void dun_dunmere_release_root(const dun_dunmere_t *pool);
