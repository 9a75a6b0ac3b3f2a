// dunmere/pool/dun_pool.h: our create and open of a local pool, built beside the store
// library and linked only by the programs that serve pools (the test appliance) and by the
// engine's tests; the plug-in never carries them. The close is the engine's own
// (dun_dunmere_close.h).
//
// Create builds the whole directory under a temporary sibling name, syncs it, renames it into
// place and syncs the parent, so a crash leaves either no pool or a whole one.
//
// Open, in this order: the claim of the root in this process (refused while another open
// record of this process has it), the lock file "admin/file_lock.txt" (refused while another
// process holds it; one found left behind means the last run did not close), settings,
// statistics, states, quarantine, master journal, integrity check, extra parameters, access,
// work queue, blocklet extractor, blocklet index, cluster cache, BLOB tree, then the registry
// of open pools. A failed open undoes what it did in reverse order.
#pragma once
#include <stdbool.h>
#include <stdint.h>

#include "lib_trelmoor_c/errstack.h"

typedef struct log log_t;
typedef struct dun_settings dun_settings_t;
typedef struct dun_dunmere dun_dunmere_t;
typedef struct dun_local_pool_ops dun_local_pool_ops_t;

// A new, empty pool at `root` (an absolute path ending in "/") with these settings (NULL: the
// defaults). An existing file or directory at `root` is code 2 (DUN_ERROR_EXISTS) and is
// left alone.
errstack_t *dun_pool_create(const char *root, const dun_settings_t *settings, log_t *log);

// Opens the pool at `root`; *out is the open record, which dun_dunmere_close and
// dun_dunmere_destroy end. *unclean (may be NULL) tells whether a lock file left behind showed
// an unclean shutdown. A pool held by a running process, this one included, is code 10019.
errstack_t *dun_pool_open(const char *root, log_t *log, dun_dunmere_t **out, bool *unclean);
// Whether the pool at `root` has its lock file: its last open did not close (or it is open
// now), so its next open finds an unclean shutdown.
bool dun_pool_left_open(const char *root);

// The local-pool open served by real pools (dun_local_pool.h): a local store handle opened
// after this is installed works on the pool at its path. After the open come the verifies it
// calls for: the reuse table's after a StoreCompactClusters change and, after an unclean
// shutdown, the recovery verify (before answering for "RecoverForeground", else in the
// background).
void dun_pool_local_ops(dun_local_pool_ops_t *ops);
